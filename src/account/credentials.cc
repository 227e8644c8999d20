#include "account/credentials.h"

#include <string>

#include "json/json.h"
#include "os/files.h"
#include "text/ascii.h"

namespace tw::account {
namespace {

// The folder that holds the file and the file's path, worked out afresh by
// every operation.
struct location {
  std::string Dir;
  std::string Path;
  std::string Lock;
};

result<location> locate(const os::environment& env) {
  auto base = files::userConfigDir(env);
  if (!base) return std::unexpected(base.error());
  location loc;
  loc.Dir = files::join(*base, "tarnwick");
  loc.Path = files::join(loc.Dir, "credentials.json");
  loc.Lock = files::join(loc.Dir, "credentials.json.lock");
  return loc;
}

std::unexpected<error> typeError(const json::jsonValue& v, std::string_view member,
                                 std::string_view type) {
  std::string what(json::typeName(v));
  // A number that is not a whole int64 is named by its value, so the user
  // can see what is wrong with it.
  if (v.is_number() && type == "int64") what += " " + json::formatNumber(v.get<double>());
  return fail(json::unmarshalError(
      what, "credentials field " + std::string(member) + " of type " + std::string(type)));
}

status readText(const json::jsonValue& v, std::string_view member, std::string& field) {
  if (v.is_null()) {
    field.clear();
    return {};
  }
  if (!v.is_string()) return typeError(v, member, "string");
  field = v.get<std::string>();
  return {};
}

status readInt64(const json::jsonValue& v, std::string_view member, std::int64_t& field) {
  if (v.is_null()) {
    field = 0;
    return {};
  }
  // The reader keeps integer literals within the int64 range exactly; any
  // other number (a fraction, an exponent, out of range) arrives as a double.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    field = v.get<std::int64_t>();
    return {};
  }
  return typeError(v, member, "int64");
}

}  // namespace

result<std::string> configPath(const os::environment& env) {
  auto loc = locate(env);
  if (!loc) return std::unexpected(loc.error());
  return loc->Path;
}

result<recordLock> lockRecord(const os::environment& env, std::chrono::milliseconds wait,
                              folderMissing missing) {
  auto loc = locate(env);
  if (!loc) return std::unexpected(loc.error());
  if (missing == folderMissing::Make)
    if (auto made = files::makeDirs(loc->Dir, 0700); !made) return std::unexpected(made.error());
  auto lock = files::lockFile(loc->Lock, wait);
  if (!lock) return std::unexpected(lock.error());
  recordLock held;
  held.path_ = loc->Path;
  held.lock_ = std::move(*lock);
  return held;
}

status recordLock::prepareSave(std::size_t reserve) {
  // Failing to delete a leftover does not stop the save; logout reports it.
  (void)files::removeLeftoverTemps(path_, 0);
  pending_.reset();
  auto pending = files::prepareReplace(path_, reserve);
  if (!pending) return std::unexpected(pending.error());
  pending_ = std::move(*pending);
  return {};
}

status recordLock::save(const credentials& record) {
  const std::string text = encodeCredentials(record);
  // What is written must read back.
  if (text.size() > kMaxRecordBytes)
    return fail("save " + path_ + ": record of " + std::to_string(text.size()) +
                " bytes is over the limit of " + std::to_string(kMaxRecordBytes));
  if (!pending_)
    if (auto ready = prepareSave(0); !ready) return ready;
  auto pending = std::move(*pending_);
  pending_.reset();
  return pending.commit(text);
}

status save(const os::environment& env, const credentials& record, std::chrono::milliseconds wait) {
  auto lock = lockRecord(env, wait, folderMissing::Make);
  if (!lock) return std::unexpected(lock.error());
  return lock->save(record);
}

status removeLeftoverSaves(const os::environment& env) {
  auto path = configPath(env);
  if (!path) return std::unexpected(path.error());
  return files::removeLeftoverTemps(*path, 0);
}

result<credentials> readCredentials(const os::environment& env) {
  auto path = configPath(env);
  if (!path) return std::unexpected(path.error());
  auto text = files::readFile(*path, kMaxRecordBytes);
  if (!text) return std::unexpected(text.error());
  return decodeCredentials(*text);
}

std::string encodeCredentials(const credentials& record) {
  std::string out = "{\"base\":";
  out += json::quote(record.Base);
  out += ",\"client_id\":";
  out += json::quote(record.ClientID);
  out += ",\"token\":";
  out += json::quote(record.Token);
  out += ",\"refresh_token\":";
  out += json::quote(record.Refresh);
  out += ",\"expires_at\":";
  out += std::to_string(record.Expires);
  out += '}';
  return out;
}

result<credentials> decodeCredentials(std::string_view text) {
  auto doc = json::parse(text, {.ExactIntegers = true});
  if (!doc) return std::unexpected(doc.error());
  credentials record;
  if (doc->is_null()) return record;
  if (!doc->is_object())
    return fail(json::unmarshalError(json::typeName(*doc), "credentials"));

  // Members are visited in document order, so among names that differ only
  // in case the last one wins. Unknown members are ignored.
  for (const auto& [name, value] : doc->items()) {
    status st;
    if (ascii::equalFold(name, "base"))
      st = readText(value, "base", record.Base);
    else if (ascii::equalFold(name, "client_id"))
      st = readText(value, "client_id", record.ClientID);
    else if (ascii::equalFold(name, "token"))
      st = readText(value, "token", record.Token);
    else if (ascii::equalFold(name, "refresh_token"))
      st = readText(value, "refresh_token", record.Refresh);
    else if (ascii::equalFold(name, "expires_at"))
      st = readInt64(value, "expires_at", record.Expires);
    if (!st) return std::unexpected(st.error());
  }
  return record;
}

}  // namespace tw::account
