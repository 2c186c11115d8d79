#include <zelvor/vault/plugin.hpp>

#include <zelvor/vault/record_wire.hpp>
#include <zelvor/vault/snapshot.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zelvor::vault {
namespace {

namespace fs = std::filesystem;
using shell::Invocation;
using shell::Json;
using shell::Responder;

constexpr const char* kVaultFileName = "zelvor.hold";

const std::set<std::string>& commands() {
  static const std::set<std::string> c = {"initialize",       "load_client",      "create_client",
                                          "save",             "get_store_record", "save_store_record",
                                          "remove_store_record", "change_password"};
  return c;
}

struct OpenVault {
  fs::path path;
  // Replaced whole by a change of password; header makers hold their own
  // reference while they run.
  std::shared_ptr<const SecretBuffer> key;
  SnapshotState state;
};

// At most this many scrypt runs (512 MiB each at the write work factor) at
// a time, across header making, saves, opens and changes of password.
constexpr int kMaxScryptRuns = 2;

// Headers made ahead for the vault held for one path, under its key.
struct HeaderStock {
  std::shared_ptr<const SecretBuffer> key;
  std::deque<age::PreparedHeader> ready;
  // Runs in progress for this stock; each one's flag stops it.
  std::set<std::shared_ptr<std::atomic<bool>>> making;
  bool failed = false;  // the last run failed: no more until the next save
};

std::shared_ptr<const SecretBuffer> readonly_key(SecretBuffer key) {
  key.make_readonly();
  return std::make_shared<const SecretBuffer>(std::move(key));
}

struct Job {
  std::string command;
  Invocation inv;
  std::function<void()> op;  // an operation from outside the plugin (run_after_saves)
};

struct PendingSave {
  std::shared_ptr<OpenVault> vault;
  std::vector<std::shared_ptr<Responder>> waiting;
};

// A failure answered to the page: the text is shown as is.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string json_text(const std::string& s) { return Json(s).dump(); }

const Json& args_of(const Invocation& inv) {
  if (inv.payload.is_bytes() || !inv.payload.json().is_object())
    throw CommandError("vault commands take an object of named arguments");
  return inv.payload.json();
}

const std::string& text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) throw CommandError(std::string("missing text argument `") + key + "`");
  return it->get_ref<const std::string&>();
}

SecureBytes bytes_of(const std::string& s) { return SecureBytes(s.begin(), s.end()); }

// The request's password, moved into guarded memory; the copy in the
// request is wiped.
SecretBuffer take_password(Invocation& inv) {
  auto& obj = std::get<Json>(inv.payload.value);
  auto it = obj.find("password");
  if (it == obj.end() || !it->is_string()) throw CommandError("missing text argument `password`");
  auto& text = it->get_ref<std::string&>();
  SecretBuffer password(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  wipe(text.data(), text.size());
  return password;
}

void wipe_text(std::string& s) noexcept {
  wipe(s.data(), s.capacity());
  s.clear();
}

class VaultPluginImpl final : public VaultPlugin {
 public:
  VaultPluginImpl(fs::path salt_path, DirResolver data_dir, VaultPluginOptions options)
      : salt_path_(std::move(salt_path)), data_dir_(std::move(data_dir)), options_(std::move(options)) {
    writer_ = std::thread([this] { writer_loop(); });
    worker_ = std::thread([this] { worker_loop(); });
    if (options_.prepared_headers > 0)
      for (int i = 0; i < kMaxScryptRuns; ++i) makers_.emplace_back([this] { maker_loop(); });
  }

  ~VaultPluginImpl() override {
    stop_making();
    {
      std::lock_guard lk(jobs_mu_);
      stop_worker_ = true;
    }
    jobs_cv_.notify_all();
    worker_.join();  // runs what was queued
    {
      std::lock_guard lk(save_mu_);
      stop_writer_ = true;
    }
    save_cv_.notify_all();
    writer_.join();  // writes what was requested
    for (const auto& [dir, fd] : folder_locks_) ::close(fd);
  }

  std::uint64_t snapshot_writes() const override { return writes_.load(); }
  std::uint64_t prepared_header_writes() const override { return prepared_writes_.load(); }

  std::size_t prepared_headers() const override {
    std::lock_guard lk(stock_mu_);
    std::size_t n = 0;
    for (const auto& [k, st] : stocks_) n += st.ready.size();
    return n;
  }

  bool handle(const std::string& command, Invocation&& inv) override {
    if (!commands().count(command)) return false;
    std::unique_lock lk(jobs_mu_);
    if (stop_worker_ || closed_) {
      lk.unlock();
      if (inv.responder) inv.responder->fail(json_text("the vault is shutting down"));
      return true;
    }
    jobs_.push_back(Job{command, std::move(inv), {}});
    lk.unlock();
    jobs_cv_.notify_one();
    return true;
  }

  void run_after_saves(std::function<void()> op) override {
    std::unique_lock lk(jobs_mu_);
    if (stop_worker_) {
      lk.unlock();
      wait_for_all_saves();
      discard_all_stock();
      op();
      return;
    }
    jobs_.push_back(Job{"", {}, std::move(op)});
    lk.unlock();
    jobs_cv_.notify_one();
  }

  bool finish(std::chrono::milliseconds bound) override {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
      std::lock_guard lk(jobs_mu_);
      closed_ = true;
    }
    // Headers made ahead serve no save after exit: their runs stop now.
    stop_making();
    if (idle()) return true;
    std::printf("[vault] Waiting for vault saves to finish before exit (at most %lld s)...\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    std::fflush(stdout);
    while (!idle()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::printf("[vault] Gave up waiting for vault saves; the latest changes may not be on disk\n");
        std::fflush(stdout);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("[vault] Vault saves finished\n");
    std::fflush(stdout);
    return true;
  }

 private:
  void worker_loop() {
    for (;;) {
      std::unique_lock lk(jobs_mu_);
      jobs_cv_.wait(lk, [&] { return stop_worker_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      worker_busy_ = true;
      lk.unlock();
      if (job.op) {
        wait_for_all_saves();
        // Such operations delete the vault file: headers made for it go.
        discard_all_stock();
        try {
          job.op();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[vault] an operation on the vault file failed: %s\n", e.what());
        }
      } else {
        run(job);
      }
      lk.lock();
      worker_busy_ = false;
    }
  }

  // No command is queued or running and no save is waiting or being written.
  // (Only the worker requests saves, so with the worker idle nothing new
  // can start.)
  bool idle() {
    {
      std::lock_guard lk(jobs_mu_);
      if (!jobs_.empty() || worker_busy_) return false;
    }
    std::lock_guard lk(save_mu_);
    return pending_.empty() && !writing_;
  }

  void run(Job& job) {
    auto responder = job.inv.responder;
    try {
      std::optional<std::string> answer = dispatch(job);
      if (answer && responder) responder->ok(*answer);
      // The answer may hold a record's value; the responder has its own copy.
      if (answer) wipe_text(*answer);
    } catch (const std::exception& e) {
      // Error texts never carry passwords, keys or record values.
      std::fprintf(stderr, "[vault] %s failed: %s\n", job.command.c_str(), e.what());
      if (responder) responder->fail(json_text(e.what()));
    }
  }

  // Returns the answer, or nothing when the answer comes later (save) or
  // was given already (a record's bytes).
  std::optional<std::string> dispatch(Job& job) {
    const std::string& c = job.command;
    if (c == "initialize") return initialize(job.inv);
    if (c == "change_password") return change_password(job.inv);
    const Json& args = args_of(job.inv);
    const std::string key = fs::path(text_arg(args, "snapshotPath")).lexically_normal().string();
    if (c == "save") {
      request_save(key, job.inv.responder);
      return std::nullopt;
    }
    const std::string& client = text_arg(args, "client");
    std::lock_guard lk(state_mu_);
    OpenVault& v = vault(key);
    auto cit = v.state.clients.find(client_id(client));
    if (c == "create_client") {
      if (cit != v.state.clients.end()) throw CommandError("the client already exists in the vault");
      v.state.clients.emplace(client_id(client), empty_client(Timestamp::now()));
      return "null";
    }
    if (cit == v.state.clients.end()) throw CommandError("the vault holds no client of that name");
    if (c == "load_client") return "null";
    Store& store = cit->second.store;
    SecureBytes name = bytes_of(text_arg(args, "key"));
    if (c == "get_store_record") {
      const RecordEncoding encoding = record_encoding_arg(args);
      auto it = store.records.find(name);
      if (it == store.records.end()) return "null";
      if (it->second.expiry && *it->second.expiry <= Timestamp::now()) return "null";
      if (encoding == RecordEncoding::Bytes && job.inv.responder) {
        // The responder copies the bytes before this returns.
        job.inv.responder->ok_bytes(it->second.value);
        return std::nullopt;
      }
      return record_answer(it->second.value, encoding);
    }
    if (c == "save_store_record") {
      auto lt = args.find("lifetime");
      if (lt != args.end() && !lt->is_null()) throw CommandError("record lifetimes are not supported");
      StoreValue value{record_value_arg(args, "value"), std::nullopt};
      wipe_record_value_arg(std::get<Json>(job.inv.payload.value), "value");
      store.records.insert_or_assign(std::move(name), std::move(value));
      return "null";
    }
    // remove_store_record
    store.records.erase(name);
    return "null";
  }

  OpenVault& vault(const std::string& key) {
    auto it = vaults_.find(key);
    if (it == vaults_.end()) throw CommandError("the vault is not initialized for this snapshot path");
    return *it->second;
  }

  // The vault file paths a page may name.
  std::vector<fs::path> allowed_paths(const Invocation& inv) const {
    std::vector<fs::path> out;
    if (data_dir_) {
      auto dir = data_dir_();
      if (dir) out.push_back(*dir.value / kVaultFileName);
    }
    if (options_.fallback_dir_resolver) {
      auto dir = options_.fallback_dir_resolver();
      if (dir) out.push_back(*dir.value / kVaultFileName);
    } else if (inv.app != nullptr) {
      auto dir = inv.app->paths().app_data_dir();
      if (dir) out.push_back(*dir.value / kVaultFileName);
    }
    return out;
  }

  std::optional<std::string> initialize(Invocation& inv) {
    const Json& args = args_of(inv);
    const fs::path given(text_arg(args, "snapshotPath"));
    std::optional<fs::path> path;
    for (const auto& p : allowed_paths(inv))
      if (given == p) path = p;
    if (!path) throw CommandError("the snapshot path is not this application's vault file");
    // Keep the password only in guarded memory; wipe the copy in the request.
    SecretBuffer password = take_password(inv);
    const std::string key = path->lexically_normal().string();
    wait_for_saves(key);  // the file is read only after earlier saves of it ended
    // The vault held for the path (if any) is about to be replaced: its
    // header runs stop now rather than hold up this open's own scrypt run.
    discard_stock(key);

    // Saves killed before their rename left whole copies of the vault
    // beside it: they go once this open holds the folder, so that no save
    // of another program can be under way there.
    if (hold_folder(path->parent_path())) {
      for (const auto& gone : remove_leftover_temp_files(*path))
        std::printf("[vault] Removed %s, left by a save that did not finish\n", gone.filename().c_str());
      std::fflush(stdout);
    }

    // A new salt is made only for a vault that does not exist yet: one made
    // beside an existing vault file would never open it.
    std::error_code ec;
    const bool file_there = fs::symlink_status(*path, ec).type() != fs::file_type::not_found;
    SecretBuffer salt = file_there ? load_salt(salt_path_) : load_or_create_salt(salt_path_);
    auto v = std::make_shared<OpenVault>();
    v->path = *path;
    v->key = readonly_key(derive_snapshot_key(password.span(), salt.span()));
    {
      ScryptRun run(*this);
      v->state = read_snapshot(*path, v->key->span());
    }
    auto snapshot_key = v->key;
    {
      std::lock_guard lk(state_mu_);
      vaults_[key] = std::move(v);
    }
    restock(key, std::move(snapshot_key));
    return "null";
  }

  // An exclusive lock on the vault's folder, taken at the first open there
  // and held for the plugin's life; false while another process holds it.
  bool hold_folder(const fs::path& dir) {
    const std::string key = dir.lexically_normal().string();
    if (folder_locks_.count(key)) return true;
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      std::printf("[vault] Another program holds the vault's folder; its temporary files are left alone\n");
      std::fflush(stdout);
      return false;
    }
    folder_locks_[key] = fd;
    return true;
  }

  // Writes the held vault under a key derived from the new password, by the
  // same temporary file and rename as a save; the held vault takes the new
  // key only once the file has been replaced.
  std::optional<std::string> change_password(Invocation& inv) {
    const Json& args = args_of(inv);
    const std::string key = fs::path(text_arg(args, "snapshotPath")).lexically_normal().string();
    SecretBuffer password = take_password(inv);
    std::shared_ptr<OpenVault> v;
    {
      std::lock_guard lk(state_mu_);
      auto it = vaults_.find(key);
      if (it == vaults_.end()) throw CommandError("the vault is not initialized for this snapshot path");
      v = it->second;
    }
    // Saves already requested write under the old key first; no new one can
    // be requested meanwhile (only this worker requests saves).
    wait_for_saves(key);

    // Headers under the old key are dropped (their runs stop); whatever
    // happens next, the ones made afterwards are under the key in use.
    discard_stock(key);
    std::shared_ptr<const SecretBuffer> in_use = v->key;
    try {
      SecretBuffer salt = load_or_create_salt(salt_path_);
      auto new_key = readonly_key(derive_snapshot_key(password.span(), salt.span()));
      if (options_.before_write) options_.before_write();
      ++writes_;
      SecureBytes packed;
      {
        std::lock_guard lk(state_mu_);
        packed = pack_state(v->state);
      }
      std::vector<std::uint8_t> bytes;
      {
        ScryptRun run(*this);
        bytes = seal_snapshot(packed, new_key->span(), options_.scrypt_log_n);
      }
      write_file_atomically(v->path, bytes);
      {
        std::lock_guard lk(state_mu_);
        v->key = new_key;
      }
      in_use = std::move(new_key);
    } catch (...) {
      restock(key, std::move(in_use));
      throw;
    }
    restock(key, std::move(in_use));
    return "null";
  }

  void wait_for_all_saves() {
    std::unique_lock lk(save_mu_);
    save_cv_.wait(lk, [&] { return pending_.empty() && !writing_; });
  }

  void request_save(const std::string& key, std::shared_ptr<Responder> responder) {
    std::shared_ptr<OpenVault> v;
    {
      std::lock_guard lk(state_mu_);
      auto it = vaults_.find(key);
      if (it == vaults_.end()) throw CommandError("the vault is not initialized for this snapshot path");
      v = it->second;
    }
    {
      std::lock_guard lk(save_mu_);
      PendingSave& p = pending_[key];
      p.vault = std::move(v);
      p.waiting.push_back(std::move(responder));
    }
    save_cv_.notify_all();
  }

  void wait_for_saves(const std::string& key) {
    std::unique_lock lk(save_mu_);
    save_cv_.wait(lk, [&] { return !pending_.count(key) && writing_ != key; });
  }

  void writer_loop() {
    for (;;) {
      std::unique_lock lk(save_mu_);
      save_cv_.wait(lk, [&] { return stop_writer_ || !pending_.empty(); });
      if (pending_.empty()) return;
      const std::string key = pending_.begin()->first;
      const std::shared_ptr<const SecretBuffer> snapshot_key = pending_.begin()->second.vault->key;
      writing_ = key;
      lk.unlock();

      // The header comes first, the saves to answer after it: every save of
      // this vault asked while the write waits for a header (or makes its
      // own) shares the write, which holds the state as it is once the
      // header is there. A burst of saves meeting an empty stock costs one
      // header, not one each.
      std::string error;
      std::optional<age::PreparedHeader> header;
      bool prepared = false;
      try {
        header = take_header(key, snapshot_key);
        prepared = header.has_value();
        if (!header) {
          // No header ready and a scrypt run of our own may start: the
          // header is made here, as the stock's makers would.
          ScryptRun run(*this, /*already_counted=*/true);
          if (options_.before_header) options_.before_header();
          header = age::prepare_header(snapshot_key->span(), options_.scrypt_log_n);
          if (!header) throw VaultError("the vault file header could not be made");
        }
      } catch (const std::exception& e) {
        error = e.what();
        header.reset();
      }

      // Every save waiting now is answered by this one write of the latest
      // state; saves requested from here on wait for the next write.
      lk.lock();
      PendingSave job = std::move(pending_.at(key));
      pending_.erase(key);
      lk.unlock();
      if (error.empty()) {
        try {
          if (options_.before_write) options_.before_write();
          ++writes_;
          SecureBytes packed;
          {
            std::lock_guard slk(state_mu_);
            packed = pack_state(job.vault->state);
          }
          // The vault's key stays while saves of it are pending (a change of
          // password waits for them); a header under another key is never used.
          if (job.vault->key != snapshot_key) throw VaultError("the vault's key changed during a save");
          std::vector<std::uint8_t> bytes = seal_snapshot_with(packed, std::move(*header));
          if (prepared) ++prepared_writes_;
          write_file_atomically(job.vault->path, bytes);
        } catch (const std::exception& e) {
          error = e.what();
        }
      }
      header.reset();
      if (!error.empty()) std::fprintf(stderr, "[vault] save failed: %s\n", error.c_str());
      for (auto& r : job.waiting) {
        if (!r) continue;
        if (error.empty())
          r->ok("null");
        else
          r->fail(json_text(error));
      }
      lk.lock();
      writing_.reset();
      lk.unlock();
      save_cv_.notify_all();
    }
  }

  // ---- headers made ahead ---------------------------------------------------------

  // One scrypt run's turn among the `kMaxScryptRuns`; waits for it.
  class ScryptRun {
   public:
    explicit ScryptRun(VaultPluginImpl& p, bool already_counted = false) : p_(p) {
      if (already_counted) return;
      std::unique_lock lk(p_.stock_mu_);
      p_.stock_cv_.wait(lk, [&] { return p_.scrypt_runs_ < kMaxScryptRuns; });
      ++p_.scrypt_runs_;
    }
    ~ScryptRun() {
      {
        std::lock_guard lk(p_.stock_mu_);
        --p_.scrypt_runs_;
      }
      p_.stock_cv_.notify_all();
    }
    ScryptRun(const ScryptRun&) = delete;
    ScryptRun& operator=(const ScryptRun&) = delete;

   private:
    VaultPluginImpl& p_;
  };

  // A ready header for the vault held at `key` under `snapshot_key`, or
  // nothing once a scrypt run of the caller's own may start (counted: the
  // caller ends it with `ScryptRun(*this, true)`). While neither holds, the
  // runs in progress end first; one of them may bring the header.
  std::optional<age::PreparedHeader> take_header(const std::string& key,
                                                 const std::shared_ptr<const SecretBuffer>& snapshot_key) {
    std::unique_lock lk(stock_mu_);
    for (;;) {
      if (options_.prepared_headers > 0 && !making_stopped_) {
        HeaderStock& st = stocks_[key];
        if (st.key != snapshot_key) {
          drop(st);
          st.key = snapshot_key;
        }
        st.failed = false;  // each save starts the stock again
        if (!st.ready.empty()) {
          age::PreparedHeader h = std::move(st.ready.front());
          st.ready.pop_front();
          lk.unlock();
          stock_cv_.notify_all();  // the makers refill the stock
          return h;
        }
        stock_cv_.notify_all();
      }
      if (scrypt_runs_ < kMaxScryptRuns) {
        ++scrypt_runs_;
        return std::nullopt;
      }
      stock_cv_.wait(lk);
    }
  }

  // Stops the runs of a stock and wipes its ready headers. Holds stock_mu_.
  void drop(HeaderStock& st) {
    for (const auto& flag : st.making) flag->store(true);
    st.making.clear();
    st.ready.clear();  // each header's file key is wiped as it goes
    st.key.reset();
    st.failed = false;
  }

  // Headers for the vault held at `key` are made under `snapshot_key` from
  // now on; any made under another key are dropped.
  void restock(const std::string& key, std::shared_ptr<const SecretBuffer> snapshot_key) {
    if (options_.prepared_headers == 0) return;
    {
      std::lock_guard lk(stock_mu_);
      if (making_stopped_) return;
      HeaderStock& st = stocks_[key];
      if (st.key != snapshot_key) drop(st);
      st.key = std::move(snapshot_key);
      st.failed = false;
    }
    stock_cv_.notify_all();
  }

  void discard_stock(const std::string& key) {
    {
      std::lock_guard lk(stock_mu_);
      auto it = stocks_.find(key);
      if (it == stocks_.end()) return;
      drop(it->second);
      stocks_.erase(it);
    }
    stock_cv_.notify_all();
  }

  void discard_all_stock() {
    {
      std::lock_guard lk(stock_mu_);
      for (auto& [k, st] : stocks_) drop(st);
      stocks_.clear();
    }
    stock_cv_.notify_all();
  }

  // Ends header making for good: runs in progress stop within milliseconds
  // and the makers are joined.
  void stop_making() {
    {
      std::lock_guard lk(stock_mu_);
      making_stopped_ = true;
      for (auto& [k, st] : stocks_) drop(st);
      stocks_.clear();
    }
    stock_cv_.notify_all();
    std::lock_guard lk(makers_mu_);
    for (auto& t : makers_)
      if (t.joinable()) t.join();
  }

  // A stock that wants one more header (ready and in progress together
  // short of the target), or nullptr. Holds stock_mu_.
  std::pair<const std::string, HeaderStock>* wanting() {
    for (auto& entry : stocks_) {
      const HeaderStock& st = entry.second;
      if (st.key && !st.failed && st.ready.size() + st.making.size() < options_.prepared_headers) return &entry;
    }
    return nullptr;
  }

  void maker_loop() {
    std::unique_lock lk(stock_mu_);
    for (;;) {
      stock_cv_.wait(lk, [&] { return making_stopped_ || (scrypt_runs_ < kMaxScryptRuns && wanting()); });
      if (making_stopped_) return;
      auto* entry = wanting();
      const std::string key = entry->first;
      auto snapshot_key = entry->second.key;
      auto flag = std::make_shared<std::atomic<bool>>(false);
      entry->second.making.insert(flag);
      ++scrypt_runs_;
      lk.unlock();

      std::optional<age::PreparedHeader> header;
      std::string error;
      try {
        if (options_.before_header) options_.before_header();
        header = age::prepare_header(snapshot_key->span(), options_.scrypt_log_n, flag.get());
      } catch (const std::exception& e) {
        error = e.what();
      }

      lk.lock();
      --scrypt_runs_;
      // Kept only while the stock still wants headers under this key; a
      // dropped run's flag is set, and what it made is wiped here.
      auto it = stocks_.find(key);
      const bool current = !flag->load() && it != stocks_.end() && it->second.key == snapshot_key &&
                           it->second.making.erase(flag) == 1;
      if (current) {
        if (header) {
          it->second.ready.push_back(std::move(*header));
        } else {
          it->second.failed = true;
          std::fprintf(stderr, "[vault] making a vault header ahead failed: %s\n", error.c_str());
        }
      }
      header.reset();
      stock_cv_.notify_all();
    }
  }

  const fs::path salt_path_;
  const DirResolver data_dir_;
  const VaultPluginOptions options_;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  bool stop_worker_ = false;
  bool closed_ = false;       // finish() was called: no new commands
  bool worker_busy_ = false;  // the worker is running a job

  std::mutex state_mu_;  // guards vaults_ and every vault's state
  std::map<std::string, std::shared_ptr<OpenVault>> vaults_;

  std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::map<std::string, PendingSave> pending_;
  std::optional<std::string> writing_;
  bool stop_writer_ = false;
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> prepared_writes_{0};

  mutable std::mutex stock_mu_;  // guards stocks_, scrypt_runs_, making_stopped_
  std::condition_variable stock_cv_;
  std::map<std::string, HeaderStock> stocks_;
  int scrypt_runs_ = 0;
  bool making_stopped_ = false;
  std::mutex makers_mu_;
  std::vector<std::thread> makers_;

  std::thread writer_;
  std::thread worker_;

  std::map<std::string, int> folder_locks_;  // the worker's only
};

}  // namespace

std::shared_ptr<VaultPlugin> make_vault_plugin(std::filesystem::path salt_path, DirResolver data_dir_resolver,
                                               VaultPluginOptions options) {
  return std::make_shared<VaultPluginImpl>(std::move(salt_path), std::move(data_dir_resolver), std::move(options));
}

}  // namespace zelvor::vault
