// Everything about errors in one include: SystemError, its categories, and the category errors
// this library defines.
#pragma once

#include <zinq/core/error/blob_error.hpp>
#include <zinq/core/error/branch_error.hpp>
#include <zinq/core/error/custody_error.hpp>
#include <zinq/core/error/discovery_error.hpp>
#include <zinq/core/error/gsp_error.hpp>
#include <zinq/core/error/neo4j_csv_error.hpp>
#include <zinq/core/error/network_error.hpp>
#include <zinq/core/error/query_error_kind.hpp>
#include <zinq/core/error/security_error.hpp>
#include <zinq/core/error/shacl_error.hpp>
#include <zinq/core/error/storage_error.hpp>
#include <zinq/core/error/task_error.hpp>
#include <zinq/core/error/wallet_store_error.hpp>
#include <zinq/core/error_category.hpp>
#include <zinq/core/name_error.hpp>
#include <zinq/core/system_error.hpp>
