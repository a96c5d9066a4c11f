// The entry point of both roles: the desktop client (window or -serve) and
// the hidden supervisor selected by "__oc-run".
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/oc_run.h"
#include "app/ui.h"
#include "app/version.h"
#include "base/flags.h"
#include "base/process.h"
#include "base/signals.h"
#include "secret/store.h"
#include "server/server.h"
#include "server/settings.h"
#include "vpn/manager.h"
#include "vpn/tail.h"

namespace {

[[noreturn]] void fatal(const vesk::Error& err) {
  std::fprintf(stderr, "error: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "__oc-run") {
    std::fflush(stdout);
    std::exit(vesk::app::runOcSupervisor(std::vector<std::string>(args.begin() + 1, args.end())));
  }

  // A reader that went away must never kill the client: every write to a
  // pipe or socket reports EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  bool serve = false, version = false;
  vesk::flags::FlagSet fs(argc > 0 ? argv[0] : vesk::kProgramName);
  fs.boolean("serve", &serve, "serve the UI and print its URL without opening a window");
  fs.boolean("version", &version, "print version and exit");
  fs.text("snapshot", &vesk::app::snapshotFlag, "render the window to this PNG file and quit");
  fs.setOutput([](const std::string& s) { std::fputs(s.c_str(), stderr); });

  // The macOS launcher may add a process-serial-number argument.
  std::erase_if(args, [](const std::string& a) { return a.size() >= 5 && a.compare(0, 5, "-psn_") == 0; });
  switch (fs.parse(args)) {
    case vesk::flags::FlagSet::Outcome::Help: return 0;
    case vesk::flags::FlagSet::Outcome::Error: return 2;
    case vesk::flags::FlagSet::Outcome::Ok: break;
  }
  if (version) {
    std::printf("%s %s\n", vesk::kProgramName, vesk::kVersion);
    return 0;
  }

  // Settled before any server exists: a second launch only raises the
  // running window, and without a display nothing is started.
  if (auto status = vesk::app::claimWindow(serve)) return *status;

  if (serve) {
    // Blocked before any thread starts, so every thread inherits the mask
    // and the serve-mode wait is the only receiver.
    const sigset_t set = vesk::signals::stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // Every connection to the API is a descriptor.
  vesk::process::raiseFileLimit();

  // The loop: one thread serves every connection of the API; the entry
  // point owns it and stops it last.
  boost::asio::io_context loop(1);
  auto work = boost::asio::make_work_guard(loop);
  auto mgr = vesk::vpn::Manager::New(loop);
  auto srv = vesk::server::Server::New(mgr);
  if (!srv) fatal(srv.error());
  auto addr = (*srv)->listen(loop);
  if (!addr) fatal(addr.error());
  std::thread loopThread([&loop] { vesk::server::runLoop(loop); });
  // What a save killed midway left behind goes now rather than at the next
  // save; the password store may take its time, so not on the loop.
  vesk::server::Server* s = srv->get();
  std::thread tidy([s] {
    std::lock_guard lk(s->configMu);
    vesk::server::tidyAfterInterruptedSave();
  });

  std::string url = "http://" + *addr + "/?token=" + (*srv)->Token();
  vesk::app::Run(url, serve, mgr);

  // Requests still being answered finish first, so none can start a
  // session after the disconnect.
  (*srv)->stop();
  tidy.join();
  mgr->Shutdown();
  vesk::vpn::stopStderrCopies();
  vesk::secret::Shutdown();
  vesk::process::joinBackground();
  work.reset();
  loop.stop();
  loopThread.join();
  std::fflush(stdout);
  std::fflush(stderr);
  // Every thread of ours has been joined; the exit skips the static
  // destructors, which the window toolkit's own threads may still reach.
  std::_Exit(0);
}
