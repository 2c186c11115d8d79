// The key vault as the page reaches it: the shell plugin "vault", whose
// commands ("plugin:vault|initialize" and the others below) open, change and
// save the vault file `zelvor.hold` under a key derived from the vault
// password and the salt file.
//
// Commands (arguments as JSON object keys; answers are JSON text):
//   initialize          {snapshotPath, password}            -> null
//   load_client         {snapshotPath, client}              -> null
//   create_client       {snapshotPath, client}              -> null
//   save                {snapshotPath}                      -> null
//   get_store_record    {snapshotPath, client, key, encoding?} -> [bytes] | base64 | null
//   save_store_record   {snapshotPath, client, key, value}  -> null
// (`value`: an array of bytes or a base64 text; `encoding` "base64" answers
// the record as a base64 text: see record_wire.hpp)
//   remove_store_record {snapshotPath, client, key}         -> null
//   change_password     {snapshotPath, password}            -> null
// A failure answers a JSON string with the error text. A wrong password (or
// a damaged file) fails `initialize`.
//
// `change_password` re-encrypts the vault held for the path under a key
// derived from the new password and replaces the vault file with it in one
// rename; only then does the held vault take the new key. Any failure leaves
// the file and the held vault under the old password, with every record.
//
// Only Zelvor's own vault file is accepted as `snapshotPath`: `zelvor.hold`
// in the effective data directory, or in the fallback folder (the shell's
// roaming application data folder) that the page uses when the data
// directory cannot be resolved. Any other path fails `initialize`.
//
// Threads: `handle` only queues the request. One worker thread runs the
// commands in the order they arrived; a second thread writes the vault file.
// Saves are coalesced: a save requested while another is being written
// waits, then one write of the latest state completes every save waiting
// for it. A save answers only once a write that includes every change made
// before it has reached the disk.
//
// Headers made ahead: after `initialize`, a change of password and each
// save, two threads make vault file headers (a fresh scrypt salt and file
// key each, never reused) under the vault's key and keep a few ready; a save
// takes one and only packs, encrypts and writes. When none is ready, a save
// waits for a header in progress or makes its own, whichever can start
// first: at most two scrypt runs (512 MiB each) happen at a time. A change
// of password drops the headers under the old key; each header serves one
// file and its file key is wiped after.
//
// At program exit, `finish` stops header making at once and completes the
// commands and saves requested so far (bounded); operations on the vault
// file from outside the plugin (the host's deletion of it) take their turn
// through `run_after_saves`, and drop the headers made for it.
#pragma once

#include <zelvor/shell/app.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zelvor::vault {

using DirResolver = std::function<shell::Result<std::filesystem::path>()>;

struct VaultPluginOptions {
  // Where the page looks when the data directory cannot be resolved. When
  // empty, the calling application's roaming data folder
  // (`Invocation::app->paths().app_data_dir()`) is used.
  DirResolver fallback_dir_resolver;
  // scrypt work factor (log2 N) used when writing the vault file. The
  // program keeps the default; tests and benchmarks may lower it.
  unsigned scrypt_log_n = 19;
  // Vault file headers kept ready per open vault (each a fresh salt and file
  // key, the file key wrapped with scrypt), made on two threads after
  // `initialize`, a change of password and each save, so that a save only
  // packs, encrypts and writes. 0 makes every save run its own scrypt.
  std::size_t prepared_headers = 6;
  // Called on the writer thread right before each vault file write starts
  // (tests use it to hold a write while more requests arrive).
  std::function<void()> before_write;
  // Called on the thread about to make a vault file header (a maker's run
  // or a save's own) right before its scrypt run (tests use it to hold
  // header making while saves arrive).
  std::function<void()> before_header;
};

class VaultPlugin : public shell::Plugin {
 public:
  ~VaultPlugin() override = default;
  std::string name() const override { return "vault"; }
  // Number of vault file writes started so far (each one scrypt run).
  virtual std::uint64_t snapshot_writes() const = 0;
  // Of those, the writes that took a header made ahead.
  virtual std::uint64_t prepared_header_writes() const = 0;
  // Headers made ahead and ready now, across open vaults.
  virtual std::size_t prepared_headers() const = 0;
  // Runs `op` on the vault's worker after every command that arrived before
  // it, once every save requested so far has been written or has failed; a
  // save requested before `op` therefore never writes the file after it.
  virtual void run_after_saves(std::function<void()> op) = 0;
  // Refuses new commands, then waits until every command already queued
  // has run and every requested save has ended, at most `bound`. Says on
  // standard output that it waits, and how it ended. True when all ended.
  virtual bool finish(std::chrono::milliseconds bound) = 0;
};

// `salt_path`: the salt file, the shell's local data folder + "salt.txt";
// created with 32 random bytes at the first `initialize` when missing.
// `data_dir_resolver`: the effective data directory (ZELVOR_DATA_DIR or the
// roaming data folder), consulted at each `initialize` to check the path.
// Destroying the plugin runs every queued command and pending save first.
std::shared_ptr<VaultPlugin> make_vault_plugin(std::filesystem::path salt_path,
                                               DirResolver data_dir_resolver,
                                               VaultPluginOptions options = {});

}  // namespace zelvor::vault
