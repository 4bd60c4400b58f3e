// The agent's provider of NewServerImpl: the implementation lives in the
// module kServerModule beside the running executable, opened when the first
// Listener is made and never closed (connection threads run its code until
// the process ends). An agent that never listens never loads it, nor the
// HTTP library, OpenSSL and brotli behind it.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "agent/http/server_impl.h"
#include "agent/toolkits/sys/dl/dl_bind.h"

namespace agent::http {

namespace {

struct Module {
  ServerFactory make = nullptr;
  std::string err;  // why it could not be loaded; empty when it was
};

Module open() {
  Module m;
  std::error_code ec;
  // The real file, not a link to it: the module sits beside the binary.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    m.err = "realpath /proc/self/exe: " + ec.message();
    return m;
  }
  const std::string path = (exe.parent_path() / kServerModule).string();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    m.err = sys::DlError();
    return m;
  }
  void* factory = dlsym(handle, kServerFactory);
  if (factory == nullptr) {
    m.err = sys::DlError();
    return m;
  }
  m.make = reinterpret_cast<ServerFactory>(factory);
  return m;
}

const Module& module() {
  // Opened once, by whichever thread makes the first Listener.
  static const Module& loaded = *new Module(open());
  return loaded;
}

}  // namespace

common::Result<std::unique_ptr<ServerImpl>> NewServerImpl(size_t maxConnections) {
  const Module& m = module();
  if (m.make == nullptr) return common::Error("cannot load the HTTP server: " + m.err);
  ServerImpl* made = m.make(maxConnections);
  if (made == nullptr) return common::Error("cannot load the HTTP server: no server could be made");
  return std::unique_ptr<ServerImpl>(made);
}

}  // namespace agent::http
