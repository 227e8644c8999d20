/*
 * Turns a service answer into a local setup file and a JSON summary, and writes JSON results to a
 * stream. The platform word picks which member of the answer holds the file and how its text
 * becomes content: Linux text is kept as it is, Windows text gets a header, Apple text is
 * base64-decoded. The answer is checked and converted in full before the file is created, so a
 * refused answer leaves nothing on disk.
 */
#include "cli/output.h"

#include "cli/command.h"
#include "os/files.h"
#include "text/base64.h"

namespace tw::cli {
namespace {

const char* const kWindowsHeader =
    "# Tarn Wick encrypted DNS setup. Review before running as administrator.\n";

const char* const kNextStep =
    "Review the file and approve installation on the target device. Then "
    "verify DNS from that device.";

// The member of the answer that holds the file, and the message when it is
// missing.
struct row {
  const char* Member;
  const char* Missing;
};

// Matching is case-sensitive: "mac" has a row, "Mac" gets nullopt.
std::optional<row> rowFor(const std::string& platform) {
  if (isApplePlatform(platform))
    return row{"content_base64", "missing Apple configuration file"};
  if (platform == "linux") return row{"systemd_resolved_conf", "missing Linux setup configuration"};
  if (platform == "windows") return row{"powershell_command", "missing Windows setup command"};
  return std::nullopt;
}

}  // namespace

result<json::jsonValue> saveSetupFile(const std::string& platform,
                                  const std::string& outputFile,
                                  const session::toolOutput& output) {
  if (!output.Structured || !output.Value.is_object())
    return fail("unexpected setup-file response");
  const auto row = rowFor(platform);
  if (!row) return fail("this platform has no downloadable setup file; use tarnwick setup instead");
  const auto member = output.Value.find(row->Member);
  if (member == output.Value.end() || !member->is_string()) return fail(row->Missing);
  const auto& text = member->get_ref<const std::string&>();

  std::string content;
  if (platform == "linux") {
    content = text;
  } else if (platform == "windows") {
    content = kWindowsHeader + text + "\n";
  } else {
    auto decoded = base64::decodeStrict(text);
    if (!decoded) return fail("invalid Apple configuration file");
    content = std::move(*decoded);
  }

  // Mode 0600 lets only the owner read or write the file where the system has such bits.
  auto file = files::createNew(outputFile, 0600);
  if (!file)
    return fail(error::wrap("could not save setup file (choose a new filename): ",
                            std::move(file.error())));
  // Both calls run before either result is looked at, so the file is closed even when the write
  // failed; the write error is then reported first.
  auto written = file->write(content);
  auto closed = file->close();
  if (!written) return std::unexpected(written.error());
  if (!closed) return std::unexpected(closed.error());

  json::jsonValue summary = json::jsonValue::object();
  summary["bytes"] = static_cast<std::int64_t>(content.size());
  summary["installed"] = false;
  summary["next_step"] = kNextStep;
  summary["saved_to"] = files::absolute(outputFile);
  return summary;
}

status print(os::stream& out, const json::jsonValue& value) {
  return out.write(json::indented(value) + "\n");
}

}  // namespace tw::cli
