// Counts the syncs SQLite asks of the file system: a VFS that passes every
// call on to the default one and counts xSync, made the default while it
// lives. Connections opened meanwhile use it and must be closed before it
// goes. For tests and benchmarks that hold a number of syncs to account; not
// thread-safe to install, safe to use.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>

namespace testing_support {

// Registers a copy of the default VFS with its own xOpen, so that a file opened through it is a
// pair: the wrapper SQLite sees and the real file stored behind it. open() builds the pair and
// installs the table from methods(), whose entries find the real file with real() and forward the
// call. open() reaches its counter through pAppData, but the table's functions are handed only a
// file, so the sync entry goes through the static self(). That pointer holds one counter, so two
// must not be alive at once.
class SqliteSyncCounter {
 public:
  SqliteSyncCounter() {
    root_ = sqlite3_vfs_find(nullptr);
    vfs_ = *root_;
    // SQLite allocates szOsFile bytes for each file it opens. The sum leaves room for the wrapper
    // and for whatever the root VFS needs; with less, the real file would run past the block.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + root_->szOsFile;
    vfs_.zName = "vorna-sync-counter";
    vfs_.pAppData = this;
    vfs_.pNext = nullptr;
    vfs_.xOpen = &open;
    self() = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SqliteSyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering a VFS again only moves it, and the 1 makes it the default, whatever else was
    // registered meanwhile.
    sqlite3_vfs_register(root_, 1);
    self() = nullptr;
  }
  SqliteSyncCounter(const SqliteSyncCounter&) = delete;
  SqliteSyncCounter& operator=(const SqliteSyncCounter&) = delete;

  std::size_t syncs() const { return syncs_.load(); }

 private:
  // Ours in front, the default VFS's file right behind it.
  struct File {
    // Must stay the first member: SQLite passes a sqlite3_file*, and the casts to File* need both
    // at the same address.
    sqlite3_file base;
    sqlite3_file* real;
  };

  static SqliteSyncCounter*& self() {
    static SqliteSyncCounter* counter = nullptr;
    return counter;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    auto* counter = static_cast<SqliteSyncCounter*>(vfs->pAppData);
    File* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    // Passes root_ and not vfs, whose pAppData now points at the counter instead of the root VFS's
    // own data.
    const int rc = counter->root_->xOpen(counter->root_, name, file->real, flags, outFlags);
    // SQLite calls xClose even after a failed open if pMethods is set, so the wrapper is null
    // exactly when the real file is.
    file->base.pMethods = file->real->pMethods ? &methods() : nullptr;
    return rc;
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods m = {
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
          return real(f)->pMethods->xRead(real(f), b, n, o);
        },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          return real(f)->pMethods->xWrite(real(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
        [](sqlite3_file* f, int flags) {
          // Counts before forwarding, so a sync that fails counts too.
          if (SqliteSyncCounter* c = self()) c->syncs_++;
          return real(f)->pMethods->xSync(real(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
        [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
        [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
          return real(f)->pMethods->xShmMap(real(f), pg, sz, extend, p);
        },
        [](sqlite3_file* f, int off, int n, int flags) {
          return real(f)->pMethods->xShmLock(real(f), off, n, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
          return real(f)->pMethods->xFetch(real(f), o, n, p);
        },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
    };
    return m;
  }

  sqlite3_vfs* root_ = nullptr;
  sqlite3_vfs vfs_{};
  std::atomic<std::size_t> syncs_{0};
};

}  // namespace testing_support
