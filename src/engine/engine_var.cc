#include "engine_var.h"

#include <map>
#include <string>
#include <string_view>

#include "engine_mutex.h"
#include "trace.h"

engine_mutex engine_var::engine_var_mutex;

namespace {

bool contains(const std::string& name, std::string_view marker) {
  return name.find(marker) != std::string::npos;
}

// Markers close an item key, so the plain name is the name less the marker's
// length, measured from the end.
std::string strip_last(const std::string& name, std::string_view marker) {
  return name.substr(0, name.size() - marker.size());
}

// The name a variable is listed and saved under: without its type marker.
std::string listed_name(const std::string& name) {
  if (contains(name, engine_var::kCheckboxMarker))
    return strip_last(name, engine_var::kCheckboxMarker);
  if (contains(name, engine_var::kRadioMarker)) return strip_last(name, engine_var::kRadioMarker);
  return name;
}

}  // namespace

engine_var::engine_var() { variables["version"] = "KDL 1.0"; }

engine_var::~engine_var() = default;

void engine_var::setVar(const std::string& key, const std::string& value) {
  CHECKED_LOCK(engine_var_mutex);
  setVarLocked(key, value);
}

void engine_var::replaceVar(const std::string& key, const std::string& value) {
  CHECKED_LOCK(engine_var_mutex);
  setVarLocked(key, "");
  setVarLocked(key, value);
}

void engine_var::setVarLocked(const std::string& key, const std::string& value) {
  std::string name = key;
  if (variables.find(name) == variables.end()) {
    bool checkbox = contains(name, kCheckboxMarker);
    if (checkbox || contains(name, kRadioMarker)) {
      // A value stored under the plain name before the page was parsed (from
      // a client or a loaded file) moves to the marked name.
      auto plain = variables.find(strip_last(name, checkbox ? kCheckboxMarker : kRadioMarker));
      if (plain != variables.end()) {
        auto node = variables.extract(plain);
        node.key() = name;
        variables.insert(std::move(node));
      }
    } else if (variables.count(name + std::string(kCheckboxMarker)) != 0) {
      name += kCheckboxMarker;
    } else if (variables.count(name + std::string(kRadioMarker)) != 0) {
      name += kRadioMarker;
    }
  }

  auto it = variables.find(name);
  if (!varChange && it != variables.end()) return;
  if (it == variables.end()) it = variables.emplace(name, std::string()).first;
  std::string& stored = it->second;
  if (value.empty()) {
    stored.clear();
  } else if (stored.empty()) {
    stored = value;
  } else {
    stored += '&';
    stored += value;
  }
}

std::map<std::string, std::string>::iterator engine_var::resolveLocked(const std::string& key) {
  auto it = variables.find(key);
  if (it == variables.end()) it = variables.find(key + std::string(kCheckboxMarker));
  if (it == variables.end()) it = variables.find(key + std::string(kRadioMarker));
  return it;
}

std::string engine_var::getVar(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  auto it = resolveLocked(key);
  return it != variables.end() ? it->second : std::string();
}

bool engine_var::exists(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  return variables.count(key) != 0;
}

void engine_var::delVar(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  auto it = resolveLocked(key);
  if (it == variables.end()) {
    TRACE_FN(kTraceShutdown | kTraceFunction, "Not Delete -- %s\n", key.c_str());
    return;
  }
  TRACE_FN(kTraceShutdown | kTraceFunction, "Delete %s\n", it->first.c_str());
  variables.erase(it);
}

std::string engine_var::findVar(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  return listLocked(key, false);
}

std::string engine_var::findVarAndPrint(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  return listLocked(key, true);
}

std::string engine_var::listLocked(const std::string& key, bool with_values) {
  std::string listing;
  // In byte order the names that begin with `key` form one run from its
  // lower bound.
  for (auto it = variables.lower_bound(key);
       it != variables.end() && it->first.compare(0, key.size(), key) == 0; ++it) {
    if (contains(it->first, kSubmitMarker)) continue;
    if (with_values) {
      listing += '"';
      listing += listed_name(it->first);
      listing += "\" = \"";
      listing += it->second;
      listing += "\"\n";
    } else {
      listing += listed_name(it->first);
      listing += '\n';
    }
  }
  return listing;
}

void engine_var::dumpVars() {
  CHECKED_LOCK(engine_var_mutex);
  for (const auto& [name, value] : variables)
    TRACE(kTraceLock, "%s = %s\n", name.c_str(), value.c_str());
}
