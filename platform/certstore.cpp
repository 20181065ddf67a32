// The certificate stores in SQLite. Every statement is prepared with bound parameters.
#include "platform/certstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace qx::certstore {
namespace {

// Other processes of the user may hold the write lock for a moment; they never hold it for long.
constexpr int kBusyTimeoutMs = 10000;

const char* kSchema =
    "CREATE TABLE IF NOT EXISTS stores("
    "  id INTEGER PRIMARY KEY,"
    "  name TEXT NOT NULL UNIQUE COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS certs("
    "  id INTEGER PRIMARY KEY,"
    "  store_id INTEGER NOT NULL REFERENCES stores(id) ON DELETE CASCADE,"
    "  sha1 TEXT NOT NULL,"
    "  der BLOB NOT NULL,"
    "  subject TEXT NOT NULL,"
    "  prov_container TEXT,"
    "  prov_name TEXT,"
    "  prov_type INTEGER,"
    "  prov_flags INTEGER,"
    "  prov_keyspec INTEGER,"
    "  UNIQUE(store_id, sha1));";

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return ok_; }
  Stmt& Text(int i, const std::string& v) {
    ok_ = ok_ && sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& Blob(int i, const void* p, size_t n) {
    ok_ = ok_ && sqlite3_bind_blob(s_, i, p, static_cast<int>(n), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(s_, i, v) == SQLITE_OK;
    return *this;
  }
  Stmt& Null(int i) {
    ok_ = ok_ && sqlite3_bind_null(s_, i) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  sqlite3_stmt* get() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = false;
};

std::string ColText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Commits on Commit(), rolls back otherwise.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) { open_ = Exec(db_, "BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (open_) Exec(db_, "ROLLBACK");
  }
  bool open() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    open_ = false;
    if (Exec(db_, "COMMIT")) return true;
    Exec(db_, "ROLLBACK");
    return false;
  }

 private:
  sqlite3* db_;
  bool open_;
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ContainsNoCase(const std::string& hay, const std::string& needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && AsciiLower(hay[i + j]) == AsciiLower(needle[j])) ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

const char* kSelect =
    "SELECT c.id, s.name, c.der, c.sha1, c.subject, c.prov_container, c.prov_name, c.prov_type, c.prov_flags,"
    " c.prov_keyspec FROM certs c JOIN stores s ON s.id = c.store_id ";

Certificate ReadRow(sqlite3_stmt* s) {
  Certificate c;
  c.id = sqlite3_column_int64(s, 0);
  c.store = ColText(s, 1);
  const auto* der = static_cast<const uint8_t*>(sqlite3_column_blob(s, 2));
  c.der.assign(der, der + sqlite3_column_bytes(s, 2));
  c.sha1 = ColText(s, 3);
  c.subject = ColText(s, 4);
  c.hasKeyProv = sqlite3_column_type(s, 6) != SQLITE_NULL;
  if (c.hasKeyProv) {
    c.keyProv.containerName = ColText(s, 5);
    c.keyProv.providerName = ColText(s, 6);
    c.keyProv.providerType = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
    c.keyProv.flags = static_cast<uint32_t>(sqlite3_column_int64(s, 8));
    c.keyProv.keySpec = static_cast<uint32_t>(sqlite3_column_int64(s, 9));
  }
  return c;
}

}  // namespace

std::unique_ptr<Database> Database::Open(std::string* error) {
  std::string dir, e;
  if (!DataDir(dir, e)) {
    if (error) *error = e;
    return nullptr;
  }
  return OpenFile(dir + "/certstores.db", error);
}

std::unique_ptr<Database> Database::OpenFile(const std::string& path, std::string* error) {
  // Made 0600 here, so that the database never exists with wider rights.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    if (error) *error = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Database> d(new Database(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Switching a new database to WAL takes the database lock without the busy handler; another
  // process may be doing the same at this moment. A file system without WAL support keeps the
  // rollback journal, which the busy timeout makes just as safe, only slower.
  bool journal = false;
  for (int attempt = 0; attempt < 100 && !journal; ++attempt) {
    Stmt s(db, "PRAGMA journal_mode=WAL");
    int r = s.Step();
    if (r == SQLITE_ROW) journal = true;
    else if (r == SQLITE_BUSY || r == SQLITE_LOCKED) sqlite3_sleep(50);
    else break;
  }
  bool ok = journal && Exec(db, "PRAGMA foreign_keys=ON") && Exec(db, "PRAGMA synchronous=NORMAL");
  if (ok) {
    WriteTransaction t(db);
    ok = t.open() && Exec(db, kSchema) && t.Commit();
  }
  if (!ok) {
    if (error) *error = path + ": " + sqlite3_errmsg(db);
    return nullptr;
  }
  return d;
}

Database::~Database() { sqlite3_close(db_); }

bool Database::AddOrReplace(const std::string& store, const uint8_t* der, size_t len, const KeyProvInfo* prov,
                            std::string* error) {
  std::string sha1 = CertificateSha1(der, len);
  if (sha1.empty() || store.empty()) {
    if (error) *error = store.empty() ? "no store name" : "not a certificate";
    return false;
  }
  std::string subject = SubjectText(der, len);
  WriteTransaction t(db_);
  bool ok = t.open();
  if (ok) {
    Stmt s(db_, "INSERT INTO stores(name) VALUES(?1) ON CONFLICT(name) DO NOTHING");
    ok = s.Text(1, store).Step() == SQLITE_DONE;
  }
  if (ok) {
    Stmt s(db_,
           "INSERT INTO certs(store_id, sha1, der, subject, prov_container, prov_name, prov_type, prov_flags,"
           " prov_keyspec) VALUES((SELECT id FROM stores WHERE name = ?1), ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
           " ON CONFLICT(store_id, sha1) DO UPDATE SET der = excluded.der, subject = excluded.subject,"
           " prov_container = excluded.prov_container, prov_name = excluded.prov_name,"
           " prov_type = excluded.prov_type, prov_flags = excluded.prov_flags, prov_keyspec = excluded.prov_keyspec");
    s.Text(1, store).Text(2, sha1).Blob(3, der, len).Text(4, subject);
    if (prov) {
      s.Text(5, prov->containerName).Text(6, prov->providerName).Int(7, prov->providerType).Int(8, prov->flags)
          .Int(9, prov->keySpec);
    } else {
      s.Null(5).Null(6).Null(7).Null(8).Null(9);
    }
    ok = s.Step() == SQLITE_DONE;
  }
  ok = ok && t.Commit();
  if (!ok && error) *error = sqlite3_errmsg(db_);
  return ok;
}

Database::FindResult Database::FindFirstBySubject(const std::string& store, const std::string& text,
                                                  const std::string* provider, Certificate& out) {
  std::string sql = std::string(kSelect) + "WHERE s.name = ?1";
  if (provider) sql += " AND c.prov_name = ?2";
  sql += " ORDER BY c.id";
  Stmt s(db_, sql.c_str());
  s.Text(1, store);
  if (provider) s.Text(2, *provider);
  int r;
  while ((r = s.Step()) == SQLITE_ROW) {
    if (ContainsNoCase(ColText(s.get(), 4), text)) {
      out = ReadRow(s.get());
      return FindResult::kFound;
    }
  }
  return r == SQLITE_DONE ? FindResult::kNotFound : FindResult::kFailed;
}

bool Database::Delete(int64_t id) {
  Stmt s(db_, "DELETE FROM certs WHERE id = ?1");
  return s.Int(1, id).Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

bool Database::DeleteBySha1(const std::string& store, const std::string& sha1, const std::string& provider) {
  Stmt s(db_,
         "DELETE FROM certs WHERE sha1 = ?2 AND prov_name = ?3"
         " AND store_id = (SELECT id FROM stores WHERE name = ?1)");
  return s.Text(1, store).Text(2, sha1).Text(3, provider).Step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

bool Database::List(const std::string& store, std::vector<Certificate>& out) {
  out.clear();
  std::string sql = std::string(kSelect) + (store.empty() ? "" : "WHERE s.name = ?1") + " ORDER BY s.name, c.id";
  Stmt s(db_, sql.c_str());
  if (!store.empty()) s.Text(1, store);
  int r;
  while ((r = s.Step()) == SQLITE_ROW) out.push_back(ReadRow(s.get()));
  return r == SQLITE_DONE;
}

}  // namespace qx::certstore
