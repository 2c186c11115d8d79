#include <zelvor/app/run.hpp>
#include <zelvor/app/setup.hpp>

#include <zelvor/config/context.hpp>
#include <zelvor/shell/builder.hpp>

#include <zelvor/app/db_worker.hpp>
#include <zelvor/app/dispatch.hpp>
#include <zelvor/app/instance_lock.hpp>
#include <zelvor/app/tor.hpp>
#include <zelvor/store/store.hpp>
#include <zelvor/vault/plugin.hpp>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

namespace zelvor::app {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::chrono::seconds kVaultExitWait{30};

struct ContextJob {
  std::optional<config::AppContext> ctx;
  std::string error;
};

void* build_context_thread(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  try {
    job->ctx.emplace(config::build_app_context(config::embedded_frontend_table()));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message, int status = 1) {
  std::cerr << message << std::endl;
  std::exit(status);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it.
config::AppContext build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  ContextJob job;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "zelvor-context");
  pthread_join(thread, nullptr);
  if (!job.ctx)
    fatal("the generated application context failed during its creation: " + job.error, 101);
  return std::move(*job.ctx);
}

}  // namespace

void run(const RunOptions& options) {
  // 1. The Tor child's holder, one reference for the setup step and one for
  // the exit handler.
  auto slot = std::make_shared<TorChildSlot>();
  std::shared_ptr<TorChildSlot> exit_slot = slot;

  // 2-5. The builder. No inspection endpoint is ever built in: its traces
  // would hold every command's arguments and results. The opener and the
  // shell's own plugins are registered by the shell when it is built.
  shell::Builder builder;
  builder.automation(options.automation);

  // 6. The setup step.
  builder.setup([slot](shell::App& app) { return setup_app(app, slot); });

  // 7. The database state, empty until db_init.
  builder.manage(std::make_shared<store::DbState>());
  // The thread the db_* commands run on, off the window's loop.
  builder.manage(std::make_shared<DbWorker>());
  // 8. The host's commands.
  builder.invoke_handler([](shell::Invocation&& inv) { return dispatch_command(std::move(inv)); });
  slot.reset();

  // 9. The context.
  config::AppContext ctx = build_context_on_thread();

  // 10. The application.
  auto app = std::move(builder).build(std::move(ctx));
  if (!app) fatal("error while building the Zelvor application: " + app.error);

  // 11. The event loop, with the exit handler.
  auto result = (*app.value)->run([exit_slot](shell::App& a, shell::RunEvent ev) {
    on_app_exit(a, ev, exit_slot);
    // Vault saves the page asked for before the exit are written out.
    if (ev == shell::RunEvent::Exit) {
      // The database's log goes into its main file and the file is closed
      // first: no command runs any more, and a slow vault save below (or a
      // kill while it waits) must not leave the history in the log.
      // The database commands the page sent before the exit run first (an
      // open still deriving its key finishes).
      if (auto worker = a.state().get<DbWorker>()) worker->finish();
      if (auto db = a.state().get<store::DbState>()) store::db_close(*db);
      if (auto vault = a.state().get<vault::VaultPlugin>()) vault->finish(kVaultExitWait);
      // Nothing is left to bring to the front.
      if (auto lock = a.state().get<InstanceLock>()) lock->stop_listening();
    }
  });
  if (!result) fatal("error while running the Zelvor application: " + result.error);
  // Worker threads (the Tor watcher, plugin workers) may still hold the
  // application until the process ends; it is not destroyed under them.
  (void)app.value->release();
}

int entry_point(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  run(options);
  return 0;
}

}  // namespace zelvor::app
