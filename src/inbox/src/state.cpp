#include "vyr/inbox/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vyr/inbox/events.h"
#include "vyr/inbox/sync.h"
#include "vyr/util/file.h"
#include "vyr/util/task.h"

namespace vyr::inbox {

namespace {

// Writes `bytes` as the whole content of `path`, in place: the file is opened (created 0600 when
// missing), written from the start, then cut to the new length. Truncating to zero first would
// make ext4 flush the data at close (its guard for rewrite-by-truncate), which costs a disk
// write per envelope; cutting afterwards leaves the same file without that flush.
Status overwrite_in_place(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (::close(fd) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace

void write_envelopes_json(AppData& data) {
  // The file is rewritten after every new envelope, so its text is assembled in a buffer that
  // keeps its capacity: one envelope at a time, each object indented one level for the array.
  // (A fresh 200-entry text each time costs more in allocation and page faults than in
  // writing JSON.) The bytes equal envelopes_json_text's.
  thread_local std::string text;
  text.clear();
  if (data.envelopes.empty()) {
    text = "[]";
  } else {
    text += "[\n  ";
    bool first = true;
    for (const auto& e : data.envelopes) {
      if (!first) text += ",\n  ";
      first = false;
      const std::string one = json::to_pretty(e);
      size_t from = 0;
      for (size_t nl; (nl = one.find('\n', from)) != std::string::npos; from = nl + 1) {
        text.append(one, from, nl + 1 - from);
        text += "  ";
      }
      text.append(one, from, std::string::npos);
    }
    text += "\n]";
  }
  (void)overwrite_in_place(data.data_dir + "/envelopes.json", text);
}

void write_digest_json(AppData& data) {
  write_digest_file(data.data_dir + "/digest.json", data.digest);
}

void load_envelope_store(AppData& data) {
  data.envelopes.clear();
  data.envelope_ids.clear();
  auto bytes = read_file(data.data_dir + "/envelopes.json");
  if (!bytes.ok() || !bytes->has_value()) return;
  auto list = read_envelope_list(**bytes);
  if (!list.ok()) return;
  merge_envelope_page(store_of(data), std::move(*list));
}

void load_digest_store(AppData& data) {
  data.digest.clear();
  auto bytes = read_file(data.data_dir + "/digest.json");
  if (!bytes.ok() || !bytes->has_value()) return;
  auto pending = read_digest_store(**bytes);
  if (pending.ok()) data.digest = std::move(*pending);
}

void load_inbox_stores(AppData& data) {
  load_envelope_store(data);
  load_digest_store(data);
}

bool delivery_configured(const Config& config) {
  if (config.http_base.empty() || config.ws_base.empty()) return false;
  if (config.subscriptions.empty()) return !config.topic_id.empty();
  for (const auto& s : config.subscriptions) {
    if (!s.topic_id.empty()) return true;
  }
  return false;
}

void start_sync_supervisor(std::shared_ptr<AppState> state, uint64_t generation) {
  (void)spawn("sync_supervisor",
              [state = std::move(state), generation] { sync_supervisor(state, generation); });
}

void start_digest_flush(std::shared_ptr<AppState> state) {
  (void)spawn("digest_flush_task", [state = std::move(state)] { digest_flush_task(state); });
}

}  // namespace vyr::inbox
