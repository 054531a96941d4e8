#include "vyr/crypto/device.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "vyr/crypto/signature_blob.h"
#include "vyr/mls/bytes.h"
#include "vyr/util/file.h"
#include "vyr/util/json.h"

namespace vyr::crypto {

// Found by argument-dependent lookup from the record reader.
const json::Schema<DeviceFile>& json_schema(const DeviceFile*) {
  static const json::Schema<DeviceFile> s = [] {
    json::Schema<DeviceFile> schema("DeviceFile",
                                    {json::required("identity", &DeviceFile::identity),
                                     json::required("public_key", &DeviceFile::public_key)});
    schema.positional();
    return schema;
  }();
  return s;
}

const json::Schema<DevicePublicKeyFile>& json_schema(const DevicePublicKeyFile*) {
  static const json::Schema<DevicePublicKeyFile> s = [] {
    json::Schema<DevicePublicKeyFile> schema(
        "File", {json::required("public_key", &DevicePublicKeyFile::public_key)});
    schema.positional();
    return schema;
  }();
  return s;
}

namespace {

constexpr char kKeyMissing[] = "signature key missing from device store";

bool file_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const std::filesystem::path& p) { (void)::unlink(p.c_str()); }

// 32 bytes from the operating system's random source, as an error text when it fails (the
// engine's own helper would end the process instead).
Result<mls::SecretBytes> random_seed() {
  mls::SecretBytes seed(mls::kSignatureKeyLength, 0);
  size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  return seed;
}

// What this process has open of one device folder. Its lock covers an open's reading and
// export of the key and a release's move of the key into the vault, so a release never wipes
// the key while another open reads it; the key leaves the store only when the folder's last
// open device is released.
struct OpenFolder {
  std::mutex mu;
  int open = 0;
};

std::shared_ptr<OpenFolder> open_folder_of(const std::filesystem::path& dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<OpenFolder>> registry;
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(dir, ec);
  const std::string name = (ec ? dir : absolute).lexically_normal().string();
  std::lock_guard lock(registry_mu);
  std::shared_ptr<OpenFolder> folder = registry[name].lock();
  if (!folder) {
    // Folders of devices made and dropped (publisher devices) leave no entry behind.
    std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
    folder = std::make_shared<OpenFolder>();
    registry[name] = folder;
  }
  return folder;
}

}  // namespace

class DeviceBuilder {
 public:
  static MlsDevice make(const std::filesystem::path& dir, std::unique_ptr<mls::Store> store,
                        mls::SignatureKeyPair signer, std::string identity, DeviceOptions options,
                        std::shared_ptr<void> folder) {
    MlsDevice d;
    d.folder_ = std::move(folder);
    d.dir_ = dir;
    d.store_ = std::move(store);
    d.credential_.credential_type = mls::kCredentialBasic;
    d.credential_.identity = mls::bytes_of(identity);
    d.signer_ = std::move(signer);
    d.identity_ = std::move(identity);
    d.options_ = std::move(options);
    return d;
  }
};

std::string device_file_text(const DeviceFile& f) { return json::to_pretty(f); }

Result<DeviceFile> parse_device_file(std::string_view bytes) {
  return json::parse<DeviceFile>(bytes);
}

Result<std::string> parse_device_public_key(std::string_view bytes) {
  auto f = json::parse<DevicePublicKeyFile>(bytes);
  if (!f) return std::move(f).take_error();
  return std::move(f->public_key);
}

MlsDevice::MlsDevice(MlsDevice&& o) noexcept
    : dir_(std::move(o.dir_)),
      store_(std::move(o.store_)),
      signer_(std::move(o.signer_)),
      identity_(std::move(o.identity_)),
      credential_(std::move(o.credential_)),
      options_(std::move(o.options_)),
      released_(o.released_),
      folder_(std::move(o.folder_)) {
  o.released_ = true;
}

MlsDevice::~MlsDevice() { close_device_store(*this); }

uint64_t MlsDevice::now() const {
  if (options_.clock) return options_.clock();
  return static_cast<uint64_t>(std::time(nullptr));
}

Result<std::unique_ptr<mls::Store>> open_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) VYR_TRY_STATUS(create_dir_all(path.parent_path().string(), 0700));
  // Create the file ourselves so it starts private; SQLite would use the umask's mode, and its
  // journal takes the database file's mode.
  if (!file_exists(path)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err(os_error_text(errno));
    ::close(fd);
  }
  return mls::Store::open(path.string(), 5000);
}

Result<MlsDevice> create_device(const std::filesystem::path& dir, std::string_view identity,
                                DeviceOptions options) {
  if (identity.empty() || identity.size() > 128) return err("identity must be 1\u2013128 bytes");
  VYR_TRY_STATUS(create_dir_all(dir.string(), 0700));
  const auto folder = open_folder_of(dir);
  std::lock_guard opening(folder->mu);
  const auto json_path = dir / kDeviceFileName;
  const auto store_path = dir / kStoreFileName;
  const auto journal_path = dir / kJournalFileName;
  if (file_exists(json_path)) return err("device already exists");

  const bool store_existed = file_exists(store_path);
  const bool journal_existed = file_exists(journal_path);
  // A first registration that fails (a full disk) leaves no empty store behind.
  auto remove_new_store = [&] {
    if (store_existed) return;
    remove_quietly(store_path);
    if (!journal_existed) remove_quietly(journal_path);
  };
  auto store = open_store(store_path);
  if (!store) {
    remove_new_store();
    return std::move(store).take_error();
  }
  auto fail = [&](std::string text) -> Result<MlsDevice> {
    store->reset();
    remove_new_store();
    return err(std::move(text));
  };

  auto seed = random_seed();
  if (!seed) return fail(seed.error());
  auto pub = mls::signature_public_key(*seed);
  if (!pub) return fail(pub.error());
  mls::SignatureKeyPair signer{std::move(*seed), std::move(*pub)};
  if (Status written = (*store)->write_signature_key(signer); !written.ok())
    return fail(written.error());

  const std::string name = hex_lower(signer.public_key);
  DeviceFile file{std::string(identity), name};
  if (auto e = io_error_text(
          replace_file(json_path.string(), device_file_text(file), Durability::kDurable))) {
    return fail(*e);
  }

  Status exported = export_signature_key(dir, name, options.vault_slot);
  if (!exported.ok()) {
    // Undo only what this call made: an older store keeps its content but loses our key row.
    if (store_existed) (void)(*store)->delete_signature_key(signer.public_key);
    store->reset();
    remove_quietly(json_path);
    if (!store_existed) {
      remove_quietly(store_path);
      if (!journal_existed) remove_quietly(journal_path);
    }
    return std::move(exported).take_error();
  }
  ++folder->open;
  return DeviceBuilder::make(dir, std::move(*store), std::move(signer), std::string(identity),
                             std::move(options), folder);
}

Result<MlsDevice> open_device(const std::filesystem::path& dir, DeviceOptions options) {
  const auto folder = open_folder_of(dir);
  std::lock_guard opening(folder->mu);
  auto bytes = read_stored_file((dir / kDeviceFileName).string());
  if (!bytes) return err((dir / kDeviceFileName).string() + ": " + bytes.error());
  if (!*bytes) return err("no device in this directory");
  auto file = parse_device_file(**bytes);
  if (!file) return std::move(file).take_error();
  auto public_key = decode_public_key_hex(file->public_key);
  if (!public_key) return std::move(public_key).take_error();
  auto store = open_store(dir / kStoreFileName);
  if (!store) return std::move(store).take_error();

  auto read_key = [&]() -> std::optional<mls::SignatureKeyPair> {
    auto kp = (*store)->read_signature_key(*public_key);
    if (!kp || !*kp) return std::nullopt;  // a read failure counts as a missing key
    return std::move(**kp);
  };
  std::optional<mls::SignatureKeyPair> signer = read_key();
  if (!signer) {
    // The key rests in the vault: it is used from memory for this opening, so opening the
    // device neither writes the key into the store nor wipes it out again nor hands it back.
    auto vault = vault_of(options.vault_slot);
    if (!vault) return err(kKeyMissing);
    auto blob = vault->load(file->public_key);
    if (!blob) return std::move(blob).take_error();
    if (!*blob) return err(kKeyMissing);
    auto row = parse_signature_blob(**blob);
    mls::secure_wipe((*blob)->data(), (*blob)->size());
    if (!row) return std::move(row).take_error();
    auto pair = mls::decode_signature_key_pair(row->signature_key);
    mls::secure_wipe(row->signature_key.data(), row->signature_key.size());
    if (!pair || pair->public_key != *public_key) return err(kKeyMissing);
    signer = std::move(*pair);
  } else {
    // A key found in the store moves to the vault (it stays in the store when that fails).
    Status exported = export_signature_key(dir, file->public_key, options.vault_slot);
    if (!exported.ok()) {
      store->reset();
      return std::move(exported).take_error();
    }
  }
  ++folder->open;
  return DeviceBuilder::make(dir, std::move(*store), std::move(*signer), std::move(file->identity),
                             std::move(options), folder);
}

Result<MlsDevice> open_or_create_device(const std::filesystem::path& dir, std::string_view identity,
                                        DeviceOptions options) {
  const auto json_path = dir / kDeviceFileName;
  if (!file_exists(json_path)) return create_device(dir, identity, std::move(options));
  // A device.json that does not read names no key: it is kept aside as damaged (with one WARN)
  // and a new device is made, so the user can go on; the old key stays in the store.
  const bool readable = load_stored_file(json_path.string(), [](std::string_view bytes) -> Status {
    auto file = parse_device_file(bytes);
    if (!file) return std::move(file).take_error();
    auto key = decode_public_key_hex(file->public_key);
    if (!key) return std::move(key).take_error();
    return {};
  });
  // One this process may not read stays in place: opening it reports why.
  if (!readable && !file_exists(json_path)) return create_device(dir, identity, std::move(options));
  return open_device(dir, std::move(options));
}

void close_device_store(MlsDevice& device) {
  if (device.released_) return;
  device.released_ = true;
  device.store_.reset();
  const auto folder = std::static_pointer_cast<OpenFolder>(std::move(device.folder_));
  std::unique_lock<std::mutex> releasing;
  if (folder) {
    releasing = std::unique_lock(folder->mu);
    // Another open device of the folder still uses the key in the store.
    if (--folder->open > 0) return;
  }
  auto vault = vault_of(device.options_.vault_slot);
  if (!vault) return;
  const std::string name = hex_lower(device.signer_.public_key);
  auto blob = build_signature_blob(device.dir_);
  if (!blob || !*blob) return;
  Status stored = vault->store(name, **blob);
  mls::secure_wipe((*blob)->data(), (*blob)->size());
  if (stored.ok()) (void)wipe_signature_keys(device.dir_);
}

}  // namespace vyr::crypto
