/*
 * Installs the crash dump writer and then places a SIGSEGV filter in front of it. The filter
 * offers a fault to V8's WebAssembly trap handler first and passes what V8 declines to the handler
 * that was there before. That handler is the one sigaction saves, so the dump writer must be
 * installed before the filter.
 */
#include "CrashHandler.h"

#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstring>

#include "qv/platform/crash_dump.h"

namespace {

using WasmTrapHandler = bool (*)(int, siginfo_t*, void*);

// v8::TryHandleWebAssemblyTrapPosix, exported by the node executable.
constexpr char kWasmTrapSymbol[] = "_ZN2v829TryHandleWebAssemblyTrapPosixEiP9siginfo_tPv";

WasmTrapHandler g_wasm_trap_handler = nullptr;
struct sigaction g_previous_segv;
std::atomic<bool> g_filter_installed{false};

void ChainToPrevious(int sig, siginfo_t* info, void* context) {
  const struct sigaction& prev = g_previous_segv;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler == SIG_IGN) return;
  if (prev.sa_handler == SIG_DFL) {
    // Let the fault happen again with the default action.
    signal(sig, SIG_DFL);
    return;
  }
  prev.sa_handler(sig);
}

void WasmTrapFilter(int sig, siginfo_t* info, void* context) {
  if (g_wasm_trap_handler != nullptr && g_wasm_trap_handler(sig, info, context)) return;
  ChainToPrevious(sig, info, context);
}

void InstallWasmTrapFilter() {
  // A second installation would save the filter as its own predecessor, and ChainToPrevious would
  // then call it without end.
  if (g_filter_installed.exchange(true)) return;
  g_wasm_trap_handler = reinterpret_cast<WasmTrapHandler>(dlsym(RTLD_DEFAULT, kWasmTrapSymbol));
  if (g_wasm_trap_handler == nullptr) return;  // not hosted by node: nothing to filter
  struct sigaction filter;
  std::memset(&filter, 0, sizeof filter);
  filter.sa_sigaction = &WasmTrapFilter;
  // SA_ONSTACK runs the filter on the thread's alternate signal stack where one is set, so a stack
  // overflow can still be handled.
  filter.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&filter.sa_mask);
  if (sigaction(SIGSEGV, &filter, &g_previous_segv) != 0) g_wasm_trap_handler = nullptr;
}

}  // namespace

bool EnableCrashDumps(const std::string& dump_directory) {
  if (qv::platform::InstallCrashDumpHandler(dump_directory) != qv::platform::CrashDumpResult::kOk) {
    return false;
  }
  InstallWasmTrapFilter();
  return true;
}
