#include "html_access_data.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "trace.h"

namespace {

// A record that cannot grow cannot hand a complete request to the screen
// program, and the engine has no way to answer without it.
[[noreturn]] void die_out_of_memory(const char* signature, int line) {
  if (trace_enabled(kTraceError | kTraceFunction))
    trace_function_line(signature, line, "Out of memory!\n");
  exit(2);
}

// Appends a copy of `text` to a null-terminated vector of `*count` entries.
// On failure the vector is left as it was and false is returned.
bool append_copy(unique_argv* vector, int* count, const char* text) {
  if (*count == INT_MAX) return false;
  unique_malloc<char> copy(strdup(text));
  if (copy == nullptr) return false;
  size_t slots = static_cast<size_t>(*count) + 2;
  char** grown = static_cast<char**>(realloc(vector->get(), slots * sizeof(char*)));
  if (grown == nullptr) return false;
  // realloc has taken the old vector over.
  (void)vector->release();
  vector->reset(grown);
  grown[*count] = copy.release();
  ++*count;
  grown[*count] = nullptr;
  return true;
}

// Builds "NAME=" followed by the engine's own value of NAME, or by `fallback`
// when NAME is unset. A set but empty variable keeps its empty value.
std::string inherited_entry(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return std::string(name) + "=" + (value != nullptr ? value : fallback);
}

}  // namespace

html_access_data::html_access_data()
    : argc(0), envc(0), post_length(0), post_capacity(0), request(UNKNOWN_METHOD) {
  TRACE_FN(kTraceFlow | kTraceFunction, "this 0x%lx\n", reinterpret_cast<unsigned long>(this));
  if (!startEmpty()) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
  addArg("arg0");
  addEnv(inherited_entry("PATH", "/bin:/usr/bin").c_str());
  addEnv("LANG=C");
  addEnv(inherited_entry("INSTALL_LANG", "C").c_str());
  if (getenv("PROGRAMFILES") != nullptr) addEnv(inherited_entry("PROGRAMFILES", "").c_str());
}

html_access_data::html_access_data(const html_access_data& other)
    : argc(0), envc(0), post_length(0), post_capacity(0), request(other.request) {
  TRACE_FN(kTraceFlow | kTraceFunction, "this 0x%lx\n", reinterpret_cast<unsigned long>(this));
  if (!startEmpty()) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
  for (int i = 0; i < other.argc; ++i) addArg(other.argv[i]);
  for (int i = 0; i < other.envc; ++i) addEnv(other.envp[i]);
  addPost(other.post.get());
}

html_access_data::~html_access_data() {
  TRACE_FN(kTraceFlow | kTraceFunction, "this 0x%lx\n", reinterpret_cast<unsigned long>(this));
}

bool html_access_data::startEmpty() {
  argv.reset(static_cast<char**>(calloc(1, sizeof(char*))));
  envp.reset(static_cast<char**>(calloc(1, sizeof(char*))));
  post.reset(strdup(""));
  post_length = 0;
  post_capacity = 1;
  return argv != nullptr && envp != nullptr && post != nullptr;
}

void html_access_data::addArg(const char* arg) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\"%s\"\n", arg);
  if (!append_copy(&argv, &argc, arg)) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
}

void html_access_data::addEnv(const char* env) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\"%s\"\n", env);
  if (!append_copy(&envp, &envc, env)) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
}

void html_access_data::addPost(const char* text) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\"%s\"\n", text);
  const char* body = post.get();
  size_t added = strlen(text);
  // realloc may move the body, so a text taken from the body itself is found
  // again by its offset.
  bool inside = std::greater_equal<const char*>()(text, body) &&
                std::less_equal<const char*>()(text, body + post_length);
  size_t offset = inside ? static_cast<size_t>(text - body) : 0;
  size_t needed = post_length + added + 1;
  if (needed > post_capacity) {
    // Doubling: a body that comes in many small pieces is not copied again
    // for each of them.
    size_t capacity = std::max(needed, post_capacity * 2);
    char* grown = static_cast<char*>(realloc(post.get(), capacity));
    if (grown == nullptr) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
    // realloc has taken the old body over.
    (void)post.release();
    post.reset(grown);
    post_capacity = capacity;
    if (inside) text = grown + offset;
  }
  char* end = post.get() + post_length;
  memmove(end, text, added);
  end[added] = '\0';
  post_length += added;
}

void html_access_data::setRequest(const char* type) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\"%s\"\n", type);
  if (strcmp(type, "GET") == 0) {
    request = GET;
  } else if (strcmp(type, "POST") == 0) {
    request = POST;
  }
}

const char* html_access_data::getRequest() const {
  switch (request) {
    case GET:
      return "GET";
    case POST:
      return "POST";
    case UNKNOWN_METHOD:
      break;
  }
  return nullptr;
}

void html_access_data::setArg0(const char* arg0) {
  TRACE_FN(kTraceFlow | kTraceFunction, "\"%s\"\n", arg0);
  // Copied before the old argument is freed: `arg0` may be that argument.
  unique_malloc<char> copy(strdup(arg0));
  if (copy == nullptr) die_out_of_memory(__PRETTY_FUNCTION__, __LINE__);
  // The replaced entry is freed on return.
  unique_malloc<char> replaced(std::exchange(argv[0], copy.release()));
}
