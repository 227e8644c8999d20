#include "session/tool_output.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/header_annotations.h"
#include "text/quote.h"

namespace tw::session {
namespace {

using json::Value;

using json::memberTypeError;

// The member's value, or nullptr when it is absent or null.
const Value* find(const Value& object, std::string_view name) {
  const auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Copies object members of the kinds below from a reply into a shape under
// construction; each records the first type error it meets.
class Builder {
 public:
  // With movable (the same value as in, open to change), free-form values
  // are taken from it instead of copied.
  Builder(const Value& in, Value& out, Value* movable = nullptr)
      : in_(in), out_(out), movable_(movable) {}

  // A string; written when not empty, or always (empty when absent).
  Builder& string(std::string_view name, bool always = false) {
    const Value* v = check(name, &Value::is_string, "string");
    if (v && (always || !v->get_ref<const std::string&>().empty()))
      out_[std::string(name)] = *v;
    else if (!v && always && ok())
      out_[std::string(name)] = "";
    return *this;
  }
  // A string written whenever it was sent, even empty.
  Builder& presentString(std::string_view name) {
    if (const Value* v = check(name, &Value::is_string, "string")) out_[std::string(name)] = *v;
    return *this;
  }
  // A free-form object; written sorted when not empty.
  Builder& object(std::string_view name) {
    const Value* v = check(name, &Value::is_object, "object");
    if (v && !v->empty()) out_[std::string(name)] = json::sorted(*v);
    return *this;
  }
  // A boolean; written when sent, or always (false when absent).
  Builder& boolean(std::string_view name, bool always) {
    const Value* v = check(name, &Value::is_boolean, "bool");
    if (v) out_[std::string(name)] = *v;
    else if (always && ok()) out_[std::string(name)] = false;
    return *this;
  }
  // A number; written when sent, or always (0 when absent).
  Builder& number(std::string_view name, bool always) {
    const Value* v = check(name, &Value::is_number, "number");
    if (v) out_[std::string(name)] = *v;
    else if (always && ok()) out_[std::string(name)] = 0;
    return *this;
  }
  // An array of strings; written when not empty.
  Builder& strings(std::string_view name) {
    const Value* v = check(name, &Value::is_array, "array");
    if (!v) return *this;
    for (const auto& s : *v)
      if (!s.is_string()) return failWith(memberTypeError(s, name, "array of string"));
    if (!v->empty()) out_[std::string(name)] = *v;
    return *this;
  }
  // Any JSON value other than null, copied with its keys sorted; written
  // when sent, or always (null when absent).
  Builder& any(std::string_view name, bool always = false) {
    if (!ok()) return *this;
    if (const Value* v = find(in_, name)) {
      // find gave a member of in_, which is *movable_ when that is set.
      out_[std::string(name)] =
          movable_ ? json::sorted(std::move(*const_cast<Value*>(v))) : json::sorted(*v);
    } else if (always) {
      out_[std::string(name)] = nullptr;
    }
    return *this;
  }
  // A value built beforehand.
  Builder& set(std::string_view name, Value value) {
    if (ok()) out_[std::string(name)] = std::move(value);
    return *this;
  }
  // A member built by fn from the sent value, which must be of the given
  // kind; written when fn produced something other than null.
  template <class Fn>
  Builder& nested(std::string_view name, bool (Value::*is)() const noexcept,
                  std::string_view want, Fn fn) {
    const Value* v = check(name, is, want);
    if (!v) return *this;
    auto built = fn(*v);
    if (!built) return failWith(std::move(built.error()));
    if (!built->is_null()) out_[std::string(name)] = std::move(*built);
    return *this;
  }

  Status done() {
    if (!ok()) return fail(*error_);
    return {};
  }

 private:
  bool ok() const { return !error_; }
  Builder& failWith(Error e) {
    if (ok()) error_ = std::move(e);
    return *this;
  }
  const Value* check(std::string_view name, bool (Value::*is)() const noexcept,
                     std::string_view want) {
    if (!ok()) return nullptr;
    const Value* v = find(in_, name);
    if (v && !(v->*is)()) {
      failWith(memberTypeError(*v, name, want));
      return nullptr;
    }
    return v;
  }

  const Value& in_;
  Value& out_;
  Value* movable_;
  std::optional<Error> error_;
};

Result<Value> shapeOf(const Value& in, std::string_view what,
                      const std::function<Status(Builder&)>& fill, Value* movable = nullptr) {
  if (!in.is_object()) return fail(memberTypeError(in, what, "object"));
  Value out = Value::object();
  Builder b(in, out, movable);
  if (auto st = fill(b); !st) return std::unexpected(st.error());
  return out;
}

Result<Value> icon(const Value& in) {
  return shapeOf(in, "icons", [&](Builder& b) {
    return b.string("src", true).string("mimeType").strings("sizes").string("theme").done();
  });
}

Result<Value> icons(const Value& in) {
  Value out = Value::array();
  for (const auto& element : in) {
    auto built = icon(element);
    if (!built) return built;
    out.push_back(std::move(*built));
  }
  if (out.empty()) return nullptr;
  return out;
}

Result<Value> contentAnnotations(const Value& in) {
  return shapeOf(in, "annotations", [&](Builder& b) {
    return b.strings("audience").string("lastModified").number("priority", false).done();
  });
}

Result<Value> resourceContents(const Value& in) {
  return shapeOf(in, "resource", [&](Builder& b) {
    return b.string("uri", true)
        .string("mimeType")
        .presentString("text")
        .presentString("blob")
        .object("_meta")
        .done();
  });
}

Result<Value> contentBlock(const Value& in) {
  if (!in.is_object()) return fail(memberTypeError(in, "content", "object"));
  std::string type;
  if (const Value* t = find(in, "type"); t && t->is_string()) type = t->get<std::string>();
  const auto tail = [](Builder& b) -> Builder& {
    return b.object("_meta").nested("annotations", &Value::is_object, "object",
                                    contentAnnotations);
  };
  return shapeOf(in, "content", [&](Builder& b) -> Status {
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
          .nested("icons", &Value::is_array, "array", icons);
    } else if (type == "resource") {
      b.string("type", true).nested("resource", &Value::is_object, "object", resourceContents);
    } else {
      return fail("unrecognized content type " + quote(type));
    }
    return tail(b).done();
  });
}

Result<Value> contentBlocks(const Value& in) {
  Value out = Value::array();
  for (const auto& element : in) {
    auto block = contentBlock(element);
    if (!block) return block;
    out.push_back(std::move(*block));
  }
  return out;
}

Result<Value> toolAnnotations(const Value& in) {
  return shapeOf(in, "annotations", [&](Builder& b) {
    return b.boolean("destructiveHint", false)
        .boolean("idempotentHint", true)
        .boolean("openWorldHint", false)
        .boolean("readOnlyHint", true)
        .string("title")
        .done();
  });
}

Result<Value> toolEntry(const Value& in) {
  return shapeOf(in, "tools", [&](Builder& b) {
    return b.object("_meta")
        .nested("annotations", &Value::is_object, "object", toolAnnotations)
        .string("description")
        .any("inputSchema", true)
        .string("name", true)
        .any("outputSchema")
        .string("title")
        .nested("icons", &Value::is_array, "array", icons)
        .done();
  });
}

}  // namespace

namespace {

// The tool-result shape of result; with movable (result itself, open to
// change) the structured content is taken from it rather than copied.
Result<Value> resultShape(const Value& result, Value* movable) {
  return shapeOf(result, "result", [&](Builder& b) -> Status {
    b.object("_meta");
    if (auto st = b.done(); !st) return st;
    const Value* content = find(result, "content");
    if (content && !content->is_array()) return fail(memberTypeError(*content, "content", "array"));
    auto blocks = content ? contentBlocks(*content) : Result<Value>(Value::array());
    if (!blocks) return std::unexpected(blocks.error());
    return b.set("content", std::move(*blocks))
        .any("structuredContent")
        .nested("isError", &Value::is_boolean, "bool",
                [](const Value& v) -> Result<Value> {
                  return v.get<bool>() ? Value(true) : Value(nullptr);
                })
        .string("requestState")
        .string("resultType")
        .object("inputRequests")
        .done();
  }, movable);
}

}  // namespace

Result<Value> toolResult(const Value& result) { return resultShape(result, nullptr); }

Result<Value> toolResult(Value&& result) { return resultShape(result, &result); }

Result<Value> toolListing(const Value& result) {
  return shapeOf(result, "result", [&](Builder& b) -> Status {
    b.string("resultType")
        .object("_meta")
        .number("ttlMs", true)
        .string("cacheScope", true)
        .string("nextCursor");
    if (auto st = b.done(); !st) return st;
    const Value* tools = find(result, "tools");
    if (tools && !tools->is_array()) return fail(memberTypeError(*tools, "tools", "array"));
    Value entries = Value::array();
    if (tools) {
      for (const auto& tool : *tools) {
        if (tool.is_null()) continue;
        auto entry = toolEntry(tool);
        if (!entry) return std::unexpected(entry.error());
        if (const Value* schema = find(tool, "inputSchema");
            schema && !validHeaderAnnotations(*schema))
          continue;
        entries.push_back(std::move(*entry));
      }
    }
    return b.set("tools", std::move(entries)).done();
  });
}

Result<toolOutput> chooseOutput(Value shape) {
  if (const auto e = shape.find("isError"); e != shape.end() && e->is_boolean() && e->get<bool>())
    return fail("operation failed: " + json::compact(shape));
  // The value is moved out, never copied: a result may be large.
  if (const auto s = shape.find("structuredContent"); s != shape.end() && !s->is_null())
    return toolOutput{std::move(*s), true};
  return toolOutput{std::move(shape), false};
}

}  // namespace tw::session
