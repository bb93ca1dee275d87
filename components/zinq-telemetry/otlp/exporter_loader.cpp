// The exporter of the programs: the gRPC work happens in the trace-export module, loaded when
// the first exporter is built, so that a program that exports no traces never loads gRPC,
// protobuf and abseil at start-up.
#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include "module_loader.hpp"
#include "text.hpp"
#include "zinq/telemetry/otlp_exporter.hpp"

namespace zinq::telemetry::otlp {

namespace module {

std::expected<const Api*, std::string> load_module(const std::filesystem::path& path) {
  // Never closed: the module's worker threads and gRPC's own live until the process ends.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load the trace export module (" +
                           std::string(why != nullptr ? why : path.string()) +
                           "); it belongs beside the program");
  }
  auto entry = reinterpret_cast<EntryFunction>(::dlsym(library, kEntryName));
  const Api* api = entry != nullptr ? entry() : nullptr;
  if (api == nullptr || api->abi_version != kAbiVersion) {
    return std::unexpected("the trace export module " + path.string() +
                           " does not belong to this build of the program");
  }
  return api;
}

std::expected<const Api*, std::string> installed_module() {
  static std::once_flag once;
  static std::expected<const Api*, std::string> loaded = std::unexpected(std::string());
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      loaded = std::unexpected("cannot find the trace export module: the program's own path is unknown (" +
                               ec.message() + ")");
      return;
    }
    loaded = load_module(program.parent_path() / kFileName);
  });
  return loaded;
}

}  // namespace module

struct Exporter::Impl {
  const module::Api* api = nullptr;
  module::Handle* handle = nullptr;
};

std::expected<std::shared_ptr<Exporter>, std::string> Exporter::build(ExporterConfig config) {
  // A bad endpoint is told as such whether or not the module is there.
  if (!detail::endpoint_target(config.endpoint)) {
    return std::unexpected("invalid OTLP endpoint: " + config.endpoint);
  }
  auto api = module::installed_module();
  if (!api) return std::unexpected(api.error());
  std::string error;
  module::Handle* handle = (*api)->build(std::move(config), error);
  if (handle == nullptr) return std::unexpected(std::move(error));
  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->handle = handle;
  return std::shared_ptr<Exporter>(new Exporter(std::move(impl)));
}

Exporter::Exporter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Exporter::~Exporter() { impl_->api->destroy(impl_->handle); }

bool Exporter::submit(FinishedSpan span) noexcept { return impl_->api->submit(impl_->handle, std::move(span)); }

void Exporter::shutdown() { impl_->api->shutdown(impl_->handle); }

std::uint64_t Exporter::dropped() const noexcept { return impl_->api->dropped(impl_->handle); }
std::uint64_t Exporter::exported() const noexcept { return impl_->api->exported(impl_->handle); }
std::uint64_t Exporter::failed_exports() const noexcept { return impl_->api->failed_exports(impl_->handle); }

}  // namespace zinq::telemetry::otlp
