// Driver.SQLite.Unicode.cpp - case folding beyond ASCII for the SQLite connection: lower() and
// upper() over ICU's full case mappings, and the NOCASE collation over ICU's case folding.
// SQLite's own versions fold ASCII letters only, so "ÄRGER" and "ärger" would differ.
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <new>

#include "Driver.SQLite.h"

namespace kestrova::driver::sqlite {

namespace {

bool IsAscii(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

using TCaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Maps src by ICU into out; false when ICU fails.
bool MapCase(const UCaseMap* map, TCaseFunction f, const char* src, int n, std::string& out) {
  out.resize(static_cast<size_t>(n) + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = f(map, out.data(), static_cast<int32_t>(out.size()), src, n, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(len));
    status = U_ZERO_ERROR;
    len = f(map, out.data(), static_cast<int32_t>(out.size()), src, n, &status);
  }
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<size_t>(len));
  return true;
}

void CaseFunction(sqlite3_context* ctx, sqlite3_value* arg, TCaseFunction f, bool lower) {
  if (sqlite3_value_type(arg) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const char* s = reinterpret_cast<const char*>(sqlite3_value_text(arg));
  int n = sqlite3_value_bytes(arg);
  if (!s) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string out;
  if (IsAscii(s, n)) {
    out.assign(s, static_cast<size_t>(n));
    for (char& c : out) {
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  } else {
    auto* d = static_cast<TSQLiteDriver*>(sqlite3_user_data(ctx));
    if (!MapCase(static_cast<const UCaseMap*>(d->CaseMap), f, s, n, out)) {
      sqlite3_result_error(ctx, "Unicode case mapping failed", -1);
      return;
    }
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// SQLite calls the functions and the collation from C: no exception may reach it.
void GuardedCase(sqlite3_context* ctx, sqlite3_value* arg, TCaseFunction f, bool lower) noexcept {
  try {
    CaseFunction(ctx, arg, f, lower);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    sqlite3_result_error(ctx, "Unicode case mapping failed", -1);
  }
}

void Lower(sqlite3_context* ctx, int, sqlite3_value** argv) { GuardedCase(ctx, argv[0], &ucasemap_utf8ToLower, true); }
void Upper(sqlite3_context* ctx, int, sqlite3_value** argv) { GuardedCase(ctx, argv[0], &ucasemap_utf8ToUpper, false); }

int CompareBytes(const char* a, int na, const char* b, int nb) {
  int n = na < nb ? na : nb;
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

// The order of case-folded texts (ASCII texts as SQLite's own NOCASE orders them).
int NoCase(void* user, int na, const void* va, int nb, const void* vb) {
  auto* a = static_cast<const char*>(va);
  auto* b = static_cast<const char*>(vb);
  if (IsAscii(a, na) && IsAscii(b, nb)) {
    int n = na < nb ? na : nb;
    for (int i = 0; i < n; ++i) {
      char ca = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
      char cb = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
      if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
  }
  auto* d = static_cast<TSQLiteDriver*>(user);
  auto* map = static_cast<const UCaseMap*>(d->CaseMap);
  // A collation cannot report an error: without ICU, or without memory for the folded texts, the
  // bytes decide.
  try {
    if (!MapCase(map, &ucasemap_utf8FoldCase, a, na, d->FoldA) ||
        !MapCase(map, &ucasemap_utf8FoldCase, b, nb, d->FoldB))
      return CompareBytes(a, na, b, nb);
  } catch (...) {
    return CompareBytes(a, na, b, nb);
  }
  return CompareBytes(d->FoldA.data(), static_cast<int>(d->FoldA.size()), d->FoldB.data(),
                      static_cast<int>(d->FoldB.size()));
}

}  // namespace

bool RegisterUnicodeFunctions(TSQLiteDriver& d, std::string& error) {
  UErrorCode status = U_ZERO_ERROR;
  d.CaseMap = ucasemap_open("", 0, &status);
  if (U_FAILURE(status) || !d.CaseMap) {
    error = std::string("Cannot set up Unicode case mapping: ") + u_errorName(status);
    return false;
  }
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  if (sqlite3_create_function(d.Db, "lower", 1, flags, &d, &Lower, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function(d.Db, "upper", 1, flags, &d, &Upper, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_collation(d.Db, "NOCASE", SQLITE_UTF8, &d, &NoCase) != SQLITE_OK) {
    error = std::string("Cannot register the Unicode functions: ") + sqlite3_errmsg(d.Db);
    return false;
  }
  return true;
}

void ReleaseUnicodeFunctions(TSQLiteDriver& d) {
  if (d.CaseMap) ucasemap_close(static_cast<UCaseMap*>(d.CaseMap));
  d.CaseMap = nullptr;
}

}  // namespace kestrova::driver::sqlite
