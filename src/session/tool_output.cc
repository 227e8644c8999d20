#include "session/tool_output.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/header_annotations.h"
#include "text/quote.h"

namespace tw::session {
namespace {

using json::jsonValue;

using json::memberTypeError;

// The member's value, or nullptr when it is absent or null.
const jsonValue* find(const jsonValue& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Copies object members of the kinds below from a reply into a shape under
// construction; each records the first type error it meets.
class builder {
 public:
  // With movable (the same value as in, open to change), free-form values
  // are taken from it instead of copied.
  builder(const jsonValue& in, jsonValue& out, jsonValue* movable = nullptr)
      : in_(in), out_(out), movable_(movable) {}

  // A string; written when not empty, or always (empty when absent).
  builder& string(std::string_view name, bool always = false) {
    const jsonValue* v = check(name, &jsonValue::is_string, "string");
    if (v && (always || !v->get_ref<const std::string&>().empty()))
      out_[std::string(name)] = *v;
    else if (!v && always && ok())
      out_[std::string(name)] = "";
    return *this;
  }
  // A string written whenever it was sent, even empty.
  builder& presentString(std::string_view name) {
    if (const jsonValue* v = check(name, &jsonValue::is_string, "string")) out_[std::string(name)] = *v;
    return *this;
  }
  // A free-form object; written sorted when not empty.
  builder& object(std::string_view name) {
    const jsonValue* v = check(name, &jsonValue::is_object, "object");
    if (v && !v->empty()) out_[std::string(name)] = json::sorted(*v);
    return *this;
  }
  // A boolean; written when sent, or always (false when absent).
  builder& boolean(std::string_view name, bool always) {
    const jsonValue* v = check(name, &jsonValue::is_boolean, "bool");
    if (v) out_[std::string(name)] = *v;
    else if (always && ok()) out_[std::string(name)] = false;
    return *this;
  }
  // A number; written when sent, or always (0 when absent).
  builder& number(std::string_view name, bool always) {
    const jsonValue* v = check(name, &jsonValue::is_number, "number");
    if (v) out_[std::string(name)] = *v;
    else if (always && ok()) out_[std::string(name)] = 0;
    return *this;
  }
  // An array of strings; written when not empty.
  builder& strings(std::string_view name) {
    const jsonValue* v = check(name, &jsonValue::is_array, "array");
    if (!v) return *this;
    for (const auto& s : *v)
      if (!s.is_string()) return failWith(memberTypeError(s, name, "array of string"));
    if (!v->empty()) out_[std::string(name)] = *v;
    return *this;
  }
  // Any JSON value other than null, copied with its keys sorted; written
  // when sent, or always (null when absent).
  builder& any(std::string_view name, bool always = false) {
    if (!ok()) return *this;
    if (const jsonValue* v = find(in_, name)) {
      // find gave a member of in_, which is *movable_ when that is set.
      out_[std::string(name)] =
          movable_ ? json::sorted(std::move(*const_cast<jsonValue*>(v))) : json::sorted(*v);
    } else if (always) {
      out_[std::string(name)] = nullptr;
    }
    return *this;
  }
  // A value built beforehand.
  builder& set(std::string_view name, jsonValue value) {
    if (ok()) out_[std::string(name)] = std::move(value);
    return *this;
  }
  // A member built by fn from the sent value, which must be of the given
  // kind; written when fn produced something other than null.
  template <class Fn>
  builder& nested(std::string_view name, bool (jsonValue::*is)() const noexcept,
                  std::string_view want, Fn fn) {
    const jsonValue* v = check(name, is, want);
    if (!v) return *this;
    auto built = fn(*v);
    if (!built) return failWith(std::move(built.error()));
    if (!built->is_null()) out_[std::string(name)] = std::move(*built);
    return *this;
  }

  status done() {
    if (!ok()) return fail(*error_);
    return {};
  }

 private:
  bool ok() const { return !error_; }
  builder& failWith(error e) {
    if (ok()) error_ = std::move(e);
    return *this;
  }
  const jsonValue* check(std::string_view name, bool (jsonValue::*is)() const noexcept,
                     std::string_view want) {
    if (!ok()) return nullptr;
    const jsonValue* v = find(in_, name);
    if (v && !(v->*is)()) {
      failWith(memberTypeError(*v, name, want));
      return nullptr;
    }
    return v;
  }

  const jsonValue& in_;
  jsonValue& out_;
  jsonValue* movable_;
  std::optional<error> error_;
};

result<jsonValue> shapeOf(const jsonValue& in, std::string_view what,
                      const std::function<status(builder&)>& fill, jsonValue* movable = nullptr) {
  if (!in.is_object()) return fail(memberTypeError(in, what, "object"));
  jsonValue out = jsonValue::object();
  builder b(in, out, movable);
  if (auto st = fill(b); !st) return std::unexpected(st.error());
  return out;
}

result<jsonValue> icon(const jsonValue& in) {
  return shapeOf(in, "icons", [&](builder& b) {
    return b.string("src", true).string("mimeType").strings("sizes").string("theme").done();
  });
}

result<jsonValue> icons(const jsonValue& in) {
  jsonValue out = jsonValue::array();
  for (const auto& element : in) {
    auto built = icon(element);
    if (!built) return built;
    out.push_back(std::move(*built));
  }
  if (out.empty()) return nullptr;
  return out;
}

result<jsonValue> contentAnnotations(const jsonValue& in) {
  return shapeOf(in, "annotations", [&](builder& b) {
    return b.strings("audience").string("lastModified").number("priority", false).done();
  });
}

result<jsonValue> resourceContents(const jsonValue& in) {
  return shapeOf(in, "resource", [&](builder& b) {
    return b.string("uri", true)
        .string("mimeType")
        .presentString("text")
        .presentString("blob")
        .object("_meta")
        .done();
  });
}

result<jsonValue> contentBlock(const jsonValue& in) {
  if (!in.is_object()) return fail(memberTypeError(in, "content", "object"));
  std::string type;
  if (const jsonValue* t = find(in, "type"); t && t->is_string()) type = t->get<std::string>();
  const auto tail = [](builder& b) -> builder& {
    return b.object("_meta").nested("annotations", &jsonValue::is_object, "object",
                                    contentAnnotations);
  };
  return shapeOf(in, "content", [&](builder& b) -> status {
    if (type == "text") {
      b.string("type", true).string("text", true);
    } else if (type == "image" || type == "audio") {
      b.string("type", true).string("data", true).string("mimeType", true);
    } else if (type == "resource_link") {
      b.string("type", true)
          .string("uri", true)
          .string("name", true)
          .string("title")
          .string("description")
          .string("mimeType")
          .number("size", false)
          .nested("icons", &jsonValue::is_array, "array", icons);
    } else if (type == "resource") {
      b.string("type", true).nested("resource", &jsonValue::is_object, "object", resourceContents);
    } else {
      return fail("unrecognized content type " + text::quote(type));
    }
    return tail(b).done();
  });
}

result<jsonValue> contentBlocks(const jsonValue& in) {
  jsonValue out = jsonValue::array();
  for (const auto& element : in) {
    auto block = contentBlock(element);
    if (!block) return block;
    out.push_back(std::move(*block));
  }
  return out;
}

result<jsonValue> toolAnnotations(const jsonValue& in) {
  return shapeOf(in, "annotations", [&](builder& b) {
    return b.boolean("destructiveHint", false)
        .boolean("idempotentHint", true)
        .boolean("openWorldHint", false)
        .boolean("readOnlyHint", true)
        .string("title")
        .done();
  });
}

result<jsonValue> toolEntry(const jsonValue& in) {
  return shapeOf(in, "tools", [&](builder& b) {
    return b.object("_meta")
        .nested("annotations", &jsonValue::is_object, "object", toolAnnotations)
        .string("description")
        .any("inputSchema", true)
        .string("name", true)
        .any("outputSchema")
        .string("title")
        .nested("icons", &jsonValue::is_array, "array", icons)
        .done();
  });
}

}  // namespace

namespace {

// The tool-result shape of result; with movable (resultValue itself, open to
// change) the structured content is taken from it rather than copied.
result<jsonValue> resultShape(const jsonValue& resultValue, jsonValue* movable) {
  return shapeOf(resultValue, "result", [&](builder& b) -> status {
    b.object("_meta");
    if (auto st = b.done(); !st) return st;
    const jsonValue* content = find(resultValue, "content");
    if (content && !content->is_array()) return fail(memberTypeError(*content, "content", "array"));
    auto blocks = content ? contentBlocks(*content) : result<jsonValue>(jsonValue::array());
    if (!blocks) return std::unexpected(blocks.error());
    return b.set("content", std::move(*blocks))
        .any("structuredContent")
        .nested("isError", &jsonValue::is_boolean, "bool",
                [](const jsonValue& v) -> result<jsonValue> {
                  return v.get<bool>() ? jsonValue(true) : jsonValue(nullptr);
                })
        .string("requestState")
        .string("resultType")
        .object("inputRequests")
        .done();
  }, movable);
}

}  // namespace

result<jsonValue> toolResult(const jsonValue& resultValue) { return resultShape(resultValue, nullptr); }

result<jsonValue> toolResult(jsonValue&& resultValue) { return resultShape(resultValue, &resultValue); }

result<jsonValue> toolListing(const jsonValue& resultValue) {
  return shapeOf(resultValue, "result", [&](builder& b) -> status {
    b.string("resultType")
        .object("_meta")
        .number("ttlMs", true)
        .string("cacheScope", true)
        .string("nextCursor");
    if (auto st = b.done(); !st) return st;
    const jsonValue* tools = find(resultValue, "tools");
    if (tools && !tools->is_array()) return fail(memberTypeError(*tools, "tools", "array"));
    jsonValue entries = jsonValue::array();
    if (tools) {
      for (const auto& tool : *tools) {
        if (tool.is_null()) continue;
        auto entry = toolEntry(tool);
        if (!entry) return std::unexpected(entry.error());
        if (const jsonValue* schema = find(tool, "inputSchema");
            schema && !validHeaderAnnotations(*schema))
          continue;
        entries.push_back(std::move(*entry));
      }
    }
    return b.set("tools", std::move(entries)).done();
  });
}

result<toolOutput> chooseOutput(jsonValue shape) {
  if (const auto e = shape.find("isError"); e != shape.end() && e->is_boolean() && e->get<bool>())
    return fail("operation failed: " + json::compact(shape));
  // The value is moved out, never copied: a result may be large.
  if (const auto s = shape.find("structuredContent"); s != shape.end() && !s->is_null())
    return toolOutput{std::move(*s), true};
  return toolOutput{std::move(shape), false};
}

}  // namespace tw::session
