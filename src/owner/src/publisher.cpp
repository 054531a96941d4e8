// The publisher device of an encrypted topic: a second MLS device made here, registered with the
// service, added to the topic's group from this computer's device and exported whole as the
// group key (GroupKeyBundle in base64), so that a publisher outside this program can post
// messages the group's members read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "group_change.h"
#include "request.h"
#include "vyr/account/account_api.h"
#include "vyr/crypto/encoding.h"
#include "vyr/crypto/group.h"
#include "vyr/crypto/signature_blob.h"
#include "vyr/e2e/catch_up.h"
#include "vyr/e2e/desktop.h"
#include "vyr/owner/membership.h"
#include "vyr/util/file.h"

namespace vyr::owner {

using detail::failed;

namespace {

namespace fs = std::filesystem;

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

Result<std::string> nanoseconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return err("the clock is set before 1970");
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string os_error(const std::string& what, int e) { return what + ": " + std::strerror(e); }

// The private folder of the application folder where publisher devices are made: a directory of
// this user's own, reachable by no one else (0700), made when missing.
Result<fs::path> private_mint_folder(const std::string& data_dir) {
  const fs::path folder = fs::path(data_dir) / kMintFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return err(os_error("cannot make " + folder.string(), errno));
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0)
    return err(os_error("cannot inspect " + folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return err(folder.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return err(os_error("cannot make " + folder.string() + " private", errno));
  return folder;
}

// One mint's own folder in the private folder: made here (never an existing one), locked while
// the mint runs so that start-up's cleanup leaves it alone, and removed with everything in it
// when the scope ends.
class MintFolder {
 public:
  static Result<std::unique_ptr<MintFolder>> make(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
      return err(os_error("cannot make " + path.string(), errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
      const int e = errno;
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      fs::remove_all(path, ec);
      return err(os_error("cannot lock " + path.string(), e));
    }
    return std::unique_ptr<MintFolder>(new MintFolder(path, fd));
  }
  ~MintFolder() {
    remove();
    ::close(fd_);  // the lock goes last, once nothing of the mint is left
  }
  MintFolder(const MintFolder&) = delete;
  MintFolder& operator=(const MintFolder&) = delete;

  const fs::path& path() const { return path_; }
  void remove() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  MintFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

// Writes `bytes` to a new owner-only file; an existing file of that name is an error, never
// overwritten or followed.
Status write_new_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());  // made by this call (O_EXCL), so never someone else's file
      return err(std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return err(std::strerror(e));
  }
  return ok_status();
}

// Puts the vault's copy of the publisher's signature key into the store copy at `path` and
// answers the patched bytes; with a key row already in the copy, `store` as it is.
Result<std::string> store_with_signature_key(const fs::path& path, const std::string& store,
                                             const std::string& device_file,
                                             const crypto::DeviceOptions& options) {
  auto conn = crypto::open_existing_store(path);
  if (!conn.ok()) return std::move(conn).take_error();
  auto count = crypto::count_signature_keys(*conn);
  if (!count.ok()) return std::move(count).take_error();
  if (*count >= 1) return store;
  auto public_key = crypto::parse_device_public_key(device_file);
  if (!public_key.ok() || public_key->empty()) return err("device file");
  auto vault = crypto::vault_of(options.vault_slot);
  if (!vault) return err("signature key missing from device store");
  auto blob = vault->load(*public_key);
  if (!blob.ok()) return std::move(blob).take_error();
  if (!blob->has_value()) return err("signature key missing from device store");
  auto row = crypto::parse_signature_blob(**blob);
  if (!row.ok()) return std::move(row).take_error();
  *conn = crypto::StoreConnection();  // closed before the row is written
  VYR_TRY_STATUS(crypto::write_signature_row(path, *row));
  auto patched = read_file(path.string());
  if (!patched.ok()) return std::move(patched).take_error();
  if (!patched->has_value()) return err("no device store");
  return std::move(**patched);
}

}  // namespace

std::string build_group_key_bundle(std::string_view device_file, std::string_view store) {
  std::string out;
  out.reserve(16 + device_file.size() + store.size());
  out.append(kBundleMagic, 8);
  put_u32(out, static_cast<uint32_t>(device_file.size()));
  out.append(device_file);
  put_u32(out, static_cast<uint32_t>(store.size()));
  out.append(store);
  return out;
}

Result<EncryptedRoad::Publisher> mint_group_publisher(const ApiContext& ctx,
                                                      const std::string& topic_id,
                                                      const std::string& data_dir,
                                                      crypto::DeviceOptions options) {
  if (!e2e::in_topic_group(data_dir, topic_id, options)) {
    if (auto fault = e2e::device_key_fault(data_dir, options))
      return err(*fault + " Nothing was created.");
    return err(
        "This client is not in the group, so it cannot wrap a topic key. Nothing was created.");
  }
  auto devices = fetch_account_devices(ctx);
  if (!devices.ok()) return failed(devices.error());
  size_t active = 0;
  for (const AccountDevice& d : devices.value()) active += d.revoked ? 0 : 1;
  if (active > 4)
    return err(
        "This account has five key-bearing devices. A publish key for an encrypted topic needs a "
        "new device to hold the group key. Nothing was created.");
  auto me = account::fetch_me(ctx);
  if (!me.ok()) return failed(me.error());
  if (me.value().account_id.empty()) return err("no account");

  auto stamp = nanoseconds_now();
  if (!stamp.ok()) return std::move(stamp).take_error();
  // The publisher's private key is made here: it stays inside the application folder (and the
  // credential store), never in a temporary folder that a crash would leave it in.
  auto private_folder = private_mint_folder(data_dir);
  if (!private_folder.ok()) return std::move(private_folder).take_error();
  auto mint_folder = MintFolder::make(*private_folder / ("vyr-publish-" + *stamp));
  if (!mint_folder.ok()) return std::move(mint_folder).take_error();
  const fs::path& dir = (*mint_folder)->path();

  crypto::Bytes key_package;
  std::string public_key;
  {
    auto publisher = crypto::create_device(dir, "publish", options);
    if (!publisher.ok()) return std::move(publisher).take_error();
    auto kp = crypto::create_key_package(*publisher);
    if (!kp.ok()) return std::move(kp).take_error();
    key_package = std::move(*kp);
    public_key = crypto::hex_lower(publisher->signer().public_key);
  }

  auto device_id = register_device(ctx, public_key, "publish");
  if (!device_id.ok()) return failed(device_id.error());
  const std::string& id = device_id.value();
  auto wrap = [&id](const std::string& why) {
    return err("Registered " + id + " but could not wrap a topic key (" + why +
               "). Revoke that device. Nothing else was created.");
  };
  auto uploaded = upload_key_package(ctx, topic_id, id, crypto::base64_encode(key_package));
  if (!uploaded.ok())
    return err("Registered " + id + " but could not upload its key package (" +
               api_error_text(uploaded.error()) +
               "). Revoke that device. Nothing else was created.");

  // The add is staged here and merged only once the service has taken it.
  e2e::PostingCommit posting_commit(topic_id);
  auto added = detail::stage_group_change(
      ctx, data_dir, topic_id,
      [&](crypto::MlsDevice& mine) {
        return crypto::stage_add_member(mine, topic_id, key_package);
      },
      options);
  if (!added.ok()) return wrap(added.error());
  // Every way out before the post drops the staged add again.
  bool posting = false;
  struct Abandon {
    const std::string& dir;
    const std::string& topic;
    const crypto::DeviceOptions& options;
    const bool& posting;
    ~Abandon() {
      if (!posting) detail::abandon_group_change(dir, topic, options);
    }
  } abandon{data_dir, topic_id, options, posting};
  {
    auto publisher = crypto::open_device(dir, options);
    if (!publisher.ok()) return wrap(publisher.error());
    if (Status joined = crypto::join_group_from_welcome(*publisher, topic_id, added->welcome);
        !joined.ok())
      return wrap(joined.error());
  }

  auto device_file = read_file((dir / crypto::kDeviceFileName).string());
  auto store_file = read_file((dir / crypto::kStoreFileName).string());
  if (!device_file.ok() || !device_file->has_value() || !store_file.ok() ||
      !store_file->has_value())
    return wrap("no device in this directory");
  const std::string& file = **device_file;
  if (file.empty() || file.size() > kBundleMaxDeviceFile) return wrap("device file length");

  auto stamp2 = nanoseconds_now();
  if (!stamp2.ok()) return wrap(stamp2.error());
  // In the mint's own folder, so that its lock covers the copy too.
  const fs::path copy = dir / ("vyr-ks-" + std::to_string(::getpid()) + "-" + *stamp2);
  if (Status s = write_new_private_file(copy, **store_file); !s.ok()) return wrap(s.error());
  auto store = store_with_signature_key(copy, **store_file, file, options);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(copy.string() + suffix, ec);
  }
  if (!store.ok()) return wrap(store.error());
  if (store->empty() || store->size() > kBundleMaxStore) return wrap("device store length");

  const std::string bundle = build_group_key_bundle(file, *store);
  const AddCommit commit = detail::add_commit_of(*added, me.value().account_id, id);
  (*mint_folder)->remove();  // gone before the commit is posted
  posting = true;
  auto change = detail::finish_group_change(
      ctx, data_dir, topic_id, *added,
      detail::post_staged_commit(ctx, data_dir, topic_id, *added, detail::add_commit_body(commit),
                                 options, /*publisher=*/true),
      options);
  using Outcome = detail::GroupChange::Outcome;
  switch (change.outcome) {
    case Outcome::kMerged:
      return EncryptedRoad::Publisher{crypto::base64_encode(bundle), id};
    case Outcome::kCameSecond:
      return err("Registered " + id +
                 " but another change to this topic's group came first, so the server did not "
                 "take the group update" +
                 (change.detail.empty() ? std::string() : " (" + change.detail + ")") +
                 ". Revoke that device, catch up, then try again.");
    case Outcome::kMayTakeEffect:
      return err("Registered " + id + " but the server did not confirm the group update (" +
                 change.detail +
                 "); it may still take effect, and this computer keeps it until a catch-up of "
                 "this topic settles it. Revoke that device.");
    case Outcome::kRefused:
    case Outcome::kNotMerged:
      break;
  }
  return err("Registered " + id + " but the server did not accept the group update (" +
             detail::group_change_error(change) + "). Revoke that device.");
}

int remove_interrupted_mints(const std::string& data_dir) {
  const fs::path folder = fs::path(data_dir) / kMintFolderName;
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  int removed = 0;
  for (const std::string& name : names) {
    // Never blocks (a FIFO), never follows a link; a link is removed as it is.
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP && ::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    // A mint that is still running holds its folder's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      if (fs::remove_all(folder / name, ec) > 0 && !ec) ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);  // closes dir_fd
  return removed;
}

EncryptedRoad desktop_encrypted_road() {
  EncryptedRoad road;
  road.ensure_topic_group = [](const std::string& data_dir, const std::string& topic_id) {
    return ensure_topic_group(data_dir, topic_id);
  };
  road.mint_group_publisher = [](const ApiContext& ctx, const std::string& topic_id,
                                 const std::string& data_dir) {
    return mint_group_publisher(ctx, topic_id, data_dir);
  };
  return road;
}

}  // namespace vyr::owner
