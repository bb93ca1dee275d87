// The custody service's error: one text in each of the kinds ActorStopped, Read, Write,
// BlockNotFound, StoreOpen and PolicyValidation. It is the Custody category error of the
// system, so it converts into core::SystemError unchanged.
#pragma once

#include <expected>

#include <zinq/core/error/custody_error.hpp>

namespace zinq::zivurerav {

using ZivureravError = core::CustodyError;

template <class T>
using StoreResult = std::expected<T, ZivureravError>;

}  // namespace zinq::zivurerav
