/*
 * Runs named background tasks and turns their failures into text. start_thread runs a body on a
 * detached thread named after the task, and logs and returns false if the thread cannot start.
 * exception_text describes an exception of any type, and report_task_panic logs that text and
 * returns it as an Error.
 */
#include "vyr/util/task.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "vyr/util/log.h"

namespace vyr {

std::string exception_text(std::exception_ptr e) {
  if (!e) return "unknown exception";
  try {
    // Rethrowing is the only way to reach the object inside the pointer; any other type falls
    // through to the fixed text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown exception";
  } catch (...) {
  }
  return "unknown exception";
}

Error report_task_panic(const std::string& name, const std::string& text) {
  log_error("panic: panicked at task `" + name + "`:\n" + text);
  return err("task `" + name + "` panicked: " + text);
}

namespace detail {

bool start_thread(const std::string& name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)]() mutable {
      // Linux allows 15 bytes for a thread name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
    t.detach();
    return true;
  } catch (const std::system_error& e) {
    log_error("could not start task `" + name + "`: " + e.what());
  } catch (...) {
    log_error("could not start task `" + name + "`");
  }
  return false;
}

}  // namespace detail
}  // namespace vyr
