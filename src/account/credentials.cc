#include "account/credentials.h"

#include <string>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/json.h"

namespace tw::account {
namespace {

// The folder that holds the file and the file's path, worked out afresh by
// every operation.
struct Location {
  std::string dir;
  std::string path;
};

Result<Location> locate(const Environment& env) {
  auto base = files::userConfigDir(env);
  if (!base) return std::unexpected(base.error());
  Location loc;
  loc.dir = files::join(*base, "tarnwick");
  loc.path = files::join(loc.dir, "credentials.json");
  return loc;
}

// How old a temporary file must be before a save takes it for a killed
// save's leftover. A save takes milliseconds; a younger file may be another
// process's save under way, whose rename would fail without it.
constexpr std::int64_t kLeftoverAgeSeconds = 60;

std::unexpected<Error> typeError(const json::Value& v, std::string_view member,
                                 std::string_view type) {
  std::string what(json::typeName(v));
  // A number that is not a whole int64 is named by its value, so the user
  // can see what is wrong with it.
  if (v.is_number() && type == "int64") what += " " + json::formatNumber(v.get<double>());
  return fail("json: cannot unmarshal " + what + " into credentials field " +
              std::string(member) + " of type " + std::string(type));
}

Status readText(const json::Value& v, std::string_view member, std::string& field) {
  if (v.is_null()) {
    field.clear();
    return {};
  }
  if (!v.is_string()) return typeError(v, member, "string");
  field = v.get<std::string>();
  return {};
}

Status readInt64(const json::Value& v, std::string_view member, std::int64_t& field) {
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

Result<std::string> configPath(const Environment& env) {
  auto loc = locate(env);
  if (!loc) return std::unexpected(loc.error());
  return loc->path;
}

Status save(const Environment& env, const credentials& record) {
  auto loc = locate(env);
  if (!loc) return std::unexpected(loc.error());
  if (auto made = files::makeDirs(loc->dir, 0700); !made) return made;
  // Failing to delete a leftover does not stop the save; logout reports it.
  (void)files::removeLeftoverTemps(loc->path, kLeftoverAgeSeconds);
  // The new record goes to a file beside the old one and is renamed over it,
  // so an interrupted save never leaves a cut-off record behind.
  return files::replaceFile(loc->path, encodeCredentials(record));
}

Status removeLeftoverSaves(const Environment& env) {
  auto path = configPath(env);
  if (!path) return std::unexpected(path.error());
  return files::removeLeftoverTemps(*path, 0);
}

Result<credentials> readCredentials(const Environment& env) {
  auto path = configPath(env);
  if (!path) return std::unexpected(path.error());
  auto text = files::readFile(*path);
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

Result<credentials> decodeCredentials(std::string_view text) {
  auto doc = json::parse(text, {.exactIntegers = true});
  if (!doc) return std::unexpected(doc.error());
  credentials record;
  if (doc->is_null()) return record;
  if (!doc->is_object())
    return fail("json: cannot unmarshal " + std::string(json::typeName(*doc)) +
                " into credentials");

  // Members are visited in document order, so among names that differ only
  // in case the last one wins. Unknown members are ignored.
  for (const auto& [name, value] : doc->items()) {
    Status st;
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
