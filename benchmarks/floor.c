/* The floor of the network benchmark: the exchanges of one `tarnwick call`
 * (an optional token renewal, server/discover, the initialize fallback with
 * its notice, tools/call, the closing DELETE), made by one libcurl handle
 * and nothing else, so every connection and TLS session carries over.
 *
 *   floor ORIGIN TOOL
 *
 * The bearer token comes from FLOOR_TOKEN; or, with FLOOR_REFRESH and
 * FLOOR_CLIENT_ID set, from a refresh at ORIGIN/oauth/token first, whose
 * rotated refresh token is printed as the one line on standard output.
 * Exit status 0 when the tool call returned a result, 1 otherwise.
 * Built by scripts/bench with `cc -O2 floor.c -lcurl`. */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* The bytes in data are followed by a zero that size does not count. data stays null until the
   first body bytes arrive, so readers test it before searching. */
struct buffer {
  char *data;
  size_t size;
};

static CURL *handle;
static struct buffer body;
static char session[256];
static char origin[512];

/* libcurl may deliver one body in several pieces, so each call appends and writes the ending zero
   again, which lets strstr run over the text. If realloc fails, the old block is still held by
   body, and returning 0 instead of len makes libcurl end the transfer with an error. */
static size_t on_body(char *ptr, size_t size, size_t n, void *user) {
  (void)user;
  size_t len = size * n;
  char *grown = realloc(body.data, body.size + len + 1);
  if (!grown) return 0;
  body.data = grown;
  memcpy(body.data + body.size, ptr, len);
  body.size += len;
  body.data[body.size] = 0;
  return len;
}

static size_t on_header(char *ptr, size_t size, size_t n, void *user) {
  (void)user;
  size_t len = size * n;
  static const char name[] = "mcp-session-id:";
  /* The first identifier wins, because a filled session is not overwritten. Header lines from
     libcurl have no ending zero, so all reading is bounded by len. sizeof name counts the
     literal's zero: the name has 15 characters, sizeof gives 16, and the value starts at offset
     15. */
  if (!session[0] && len > sizeof name && strncasecmp(ptr, name, sizeof name - 1) == 0) {
    const char *v = ptr + sizeof name - 1;
    size_t vlen = len - (sizeof name - 1);
    while (vlen && (*v == ' ' || *v == '\t')) v++, vlen--;
    while (vlen && (v[vlen - 1] == '\r' || v[vlen - 1] == '\n' || v[vlen - 1] == ' ')) vlen--;
    /* An identifier of 256 bytes or more is dropped, not cut short. session then stays empty, and
       later requests carry no session header. */
    if (vlen < sizeof session) {
      memcpy(session, v, vlen);
      session[vlen] = 0;
    }
  }
  return len;
}

/* exchange sends one request on the shared handle and returns its status. */
static long exchange(const char *method, const char *path, const char *type, const char *data,
                     struct curl_slist *headers) {
  char url[1024];
  snprintf(url, sizeof url, "%s%s", origin, path);
  /* The block is kept for reuse. Zeroing its first byte makes a reply without a body read as empty
     text, not as the previous reply. */
  body.size = 0;
  if (body.data) body.data[0] = 0;
  if (type) {
    char h[128];
    snprintf(h, sizeof h, "Content-Type: %s", type);
    /* exchange owns the list it is given: it may extend it here and frees it below, so callers
       must not use it again. The append copies h, which may therefore go out of scope. */
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(handle, CURLOPT_URL, url);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (data) {
    /* Options persist on the shared handle, so a verb left by an earlier custom request is cleared
       first. POSTFIELDS selects POST by itself and keeps only the pointer, so data must stay valid
       until the transfer ends. */
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, NULL);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data);
  } else {
    /* HTTPGET drops any POST state and body left on the handle; the custom verb, DELETE in this
       program, then replaces GET in the request line. */
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  /* The handle would otherwise keep a pointer to the freed list. */
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, NULL);
  if (rc != CURLE_OK) {
    fprintf(stderr, "floor: %s %s: %s\n", method, path, curl_easy_strerror(rc));
    /* 0 stands for a transfer that failed, even if a status line had arrived. An HTTP error such
       as 404 is still CURLE_OK here and is returned as its number. */
    return 0;
  }
  return status;
}

/* The headers of a POST to the tool endpoint. */
static struct curl_slist *mcp_headers(const char *token, const char *revision, const char *method,
                                      const char *name) {
  char h[4096];
  struct curl_slist *l = curl_slist_append(NULL, "Accept: application/json, text/event-stream");
  snprintf(h, sizeof h, "Authorization: Bearer %s", token);
  l = curl_slist_append(l, h);
  /* A null revision, method or name leaves its header out. initialize passes null for all three,
     since no revision is agreed yet. */
  if (revision) {
    snprintf(h, sizeof h, "Mcp-Protocol-Version: %s", revision);
    l = curl_slist_append(l, h);
  }
  if (session[0]) {
    snprintf(h, sizeof h, "Mcp-Session-Id: %s", session);
    l = curl_slist_append(l, h);
  }
  if (method) {
    snprintf(h, sizeof h, "Mcp-Method: %s", method);
    l = curl_slist_append(l, h);
  }
  if (name) {
    snprintf(h, sizeof h, "Mcp-Name: %s", name);
    l = curl_slist_append(l, h);
  }
  return l;
}

/* string_member copies the string value of "name" in the last body. */
static int string_member(const char *name, char *out, size_t cap) {
  char key[64];
  /* This is a text search, not a JSON parse: for access_token it looks for "access_token":" with
     no space around the colon, and takes everything up to the next quote. */
  snprintf(key, sizeof key, "\"%s\":\"", name);
  const char *p = body.data ? strstr(body.data, key) : NULL;
  if (!p) return 0;
  p += strlen(key);
  const char *end = strchr(p, '"');
  /* A value of cap bytes or more is refused, since the ending zero needs a place; out is then left
     untouched. */
  if (!end || (size_t)(end - p) >= cap) return 0;
  memcpy(out, p, end - p);
  out[end - p] = 0;
  return 1;
}

/* A bare member without outer braces, joined into the params object by literal concatenation. It
   also becomes part of a snprintf format below, so it must hold no percent sign. */
#define META                                                                       \
  "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","         \
  "\"io.modelcontextprotocol/clientInfo\":{\"name\":\"tarnwick-cli\",\"version\":" \
  "\"floor\"},\"io.modelcontextprotocol/clientCapabilities\":{\"roots\":{"         \
  "\"listChanged\":true}}}"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor ORIGIN TOOL\n");
    /* Wrong usage has its own status, 2, apart from the 1 of a failed run. */
    return 2;
  }
  snprintf(origin, sizeof origin, "%s", argv[1]);
  const char *tool = argv[2];
  curl_global_init(CURL_GLOBAL_DEFAULT);
  handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  /* The star turns proxies off for every host, including those set in the environment. */
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  /* The limit holds for each transfer, not for the whole run. */
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 60L);

  char token[4096];
  const char *refresh = getenv("FLOOR_REFRESH");
  const char *client = getenv("FLOOR_CLIENT_ID");
  if (refresh && client) {
    /* Escaping keeps characters such as & and + in a value from being read as form syntax. Length
       0 tells libcurl to measure the string itself. */
    char *r = curl_easy_escape(handle, refresh, 0), *c = curl_easy_escape(handle, client, 0);
    char resource[600];
    snprintf(resource, sizeof resource, "%s/mcp", origin);
    char *res = curl_easy_escape(handle, resource, 0);
    char form[8192];
    snprintf(form, sizeof form, "grant_type=refresh_token&refresh_token=%s&client_id=%s&resource=%s", r,
             c, res);
    curl_free(r), curl_free(c), curl_free(res);
    struct curl_slist *h = curl_slist_append(NULL, "Accept: application/json");
    long status = exchange("POST", "/oauth/token", "application/x-www-form-urlencoded", form, h);
    char rotated[4096];
    /* Both members are copied out now, because the next exchange overwrites the body. */
    if (status != 200 || !string_member("access_token", token, sizeof token) ||
        !string_member("refresh_token", rotated, sizeof rotated)) {
      fprintf(stderr, "floor: renewal failed with status %ld\n", status);
      return 1;
    }
    printf("%s\n", rotated);
    /* Flushed before the remaining exchanges, so the reader has the new token however they end. */
    fflush(stdout);
  } else {
    snprintf(token, sizeof token, "%s", getenv("FLOOR_TOKEN") ? getenv("FLOOR_TOKEN") : "");
  }

  const char *revision = "2026-07-28";
  long status = exchange(
      "POST", "/mcp", "application/json",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"server/discover\",\"params\":{" META "}}",
      mcp_headers(token, revision, "server/discover", NULL));
  /* Any "error" key in the text, or a status other than 200, selects the fallback. */
  int latest = status == 200 && body.data && strstr(body.data, "\"supportedVersions\"") &&
               strstr(body.data, "\"2026-07-28\"") && !strstr(body.data, "\"error\"");
  if (!latest) {
    revision = "2025-11-25";
    status = exchange("POST", "/mcp", "application/json",
                      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{"
                      "\"protocolVersion\":\"2025-11-25\",\"capabilities\":{\"roots\":{"
                      "\"listChanged\":true}},\"clientInfo\":{\"name\":\"tarnwick-cli\","
                      "\"version\":\"floor\"}}}",
                      mcp_headers(token, NULL, NULL, NULL));
    if (status != 200) {
      fprintf(stderr, "floor: initialize: status %ld\n", status);
      return 1;
    }
    /* The message has no id, so no result is awaited and the status is ignored. */
    exchange("POST", "/mcp", "application/json",
             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
             mcp_headers(token, revision, NULL, NULL));
  }
  char call[1024];
  if (latest)
    snprintf(call, sizeof call,
             "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\","
             "\"arguments\":{}," META "}}",
             tool);
  else
    snprintf(call, sizeof call,
             "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\","
             "\"arguments\":{}}}",
             tool);
  status = exchange("POST", "/mcp", "application/json", call,
                    mcp_headers(token, revision, latest ? "tools/call" : NULL, latest ? tool : NULL));
  /* Decided before the DELETE, whose exchange empties the body. The search finds the key in a
     plain JSON reply and in an event stream alike. */
  int ok = status == 200 && body.data && strstr(body.data, "\"result\"");
  if (!ok) fprintf(stderr, "floor: tools/call: status %ld\n", status);
  /* Runs after a failed call too, and its own outcome does not change the exit status. */
  if (session[0]) exchange("DELETE", "/mcp", NULL, NULL, mcp_headers(token, revision, NULL, NULL));
  curl_easy_cleanup(handle);
  free(body.data);
  curl_global_cleanup();
  return ok ? 0 : 1;
}
