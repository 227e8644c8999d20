// The values a tool session hands to the output: the tool-result and
// listing shapes built from the service's replies, and the choice of the
// value to print.
//
// Every shape is built member by member in a fixed order, so that it prints
// in that order; free-form values inside it ("_meta", schemas, structured
// content, input requests) are copied with their object keys sorted.
// Members that the protocol does not define are dropped. A member of the
// wrong JSON type fails with
//   json: cannot unmarshal TYPE into "MEMBER" of type TYPE
// and a content block of an unknown type with
//   unrecognized content type "TYPE"
#pragma once

#include "json/json.h"
#include "text/error.h"

namespace tw::session {

// The value a tool command prints, already in print order: structured
// content with its object keys sorted, or a listing or tool result built in
// its fixed member order.
struct toolOutput {
  json::jsonValue Value;
  // True when value is the tool result's structured content.
  bool Structured = false;
};

// A tools/call result in the tool-result shape: "_meta", "content",
// "structuredContent", "isError", "requestState", "resultType",
// "inputRequests"; only "content" is always present ([] when none).
//
// Content blocks, by "type":
//   "text":          type, text, _meta, annotations
//   "image","audio": type, data, mimeType, _meta, annotations
//   "resource_link": type, uri, name, title, description, mimeType, size,
//                    icons, _meta, annotations
//   "resource":      type, resource, _meta, annotations, where resource is
//                    uri, mimeType, text, blob, _meta
// "type", "text", "data", "mimeType" of image and audio, "uri", "name" and
// "resource" are always written; the others when present and not empty.
// A block's "annotations" keep "audience", "lastModified" and "priority".
result<json::jsonValue> toolResult(const json::jsonValue& result);
// The same, taking the structured content out of result instead of copying
// it (a result may be large); result is left without it.
result<json::jsonValue> toolResult(json::jsonValue&& result);

// A tools/list result in the listing shape: "resultType", "_meta",
// "ttlMs" (0 when absent), "cacheScope" ("" when absent), "nextCursor",
// "tools" ([] when absent). Null tool entries and entries whose input
// schema has an invalid "x-mcp-header" annotation are left out.
//
// A tool entry: "_meta", "annotations", "description", "inputSchema"
// (null when absent), "name", "outputSchema", "title", "icons". Its
// annotations: "destructiveHint" and "openWorldHint" when sent,
// "idempotentHint" and "readOnlyHint" always (false when not sent),
// "title" when not empty. An icon: "src", then "mimeType", "sizes" and
// "theme" when present.
result<json::jsonValue> toolListing(const json::jsonValue& result);

// The value to print for a result in the tool-result shape: its structured
// content when it has some (structured set), else the whole shape. A
// result with "isError" true fails with "operation failed: " and the shape
// as compact JSON. Pass the shape as an rvalue to spare a copy of it.
result<toolOutput> chooseOutput(json::jsonValue shape);

}  // namespace tw::session
