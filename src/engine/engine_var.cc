#include "engine_var.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_mutex.h"
#include "html_form.h"
#include "screen_mgr.h"
#include "text_codec.h"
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

// The forms of a parsed page: the first, then each later one in its chain.
std::vector<html_form*> page_forms(html_document* theDoc) {
  std::vector<html_form*> forms;
  if (theDoc == nullptr) return forms;
  for (html_form_data* item = theDoc->form.get(); item != nullptr; item = item->getNext()) {
    if (auto* form = dynamic_cast<html_form*>(item)) forms.push_back(form);
  }
  return forms;
}

// The "&"-separated fields of a post, from left to right, empty ones
// included.
std::vector<std::string_view> post_fields(const std::string& post) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start <= post.size()) {
    size_t end = post.find('&', start);
    if (end == std::string::npos) end = post.size();
    fields.emplace_back(post.data() + start, end - start);
    start = end + 1;
  }
  return fields;
}

// A post's fields that hold "=", names and values decoded, from left to
// right; empty fields and fields without "=" are skipped.
std::vector<std::pair<std::string, std::string>> decoded_fields(const std::string& post) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string_view field : post_fields(post)) {
    size_t equals = field.find('=');
    if (equals == std::string_view::npos) continue;  // empty or without "=": skipped
    fields.emplace_back(URItoASCII(std::string(field.substr(0, equals))),
                        URItoASCII(std::string(field.substr(equals + 1))));
  }
  return fields;
}

}  // namespace

engine_var::engine_var(screen_mgr* screens) : screens_(screens) {
  variables["version"] = "KDL 1.0";
}

engine_var::~engine_var() = default;

std::string engine_var::listedName(const std::string& name) {
  if (contains(name, kCheckboxMarker)) return strip_last(name, kCheckboxMarker);
  if (contains(name, kRadioMarker)) return strip_last(name, kRadioMarker);
  return name;
}

void engine_var::setVar(const std::string& key, const std::string& value) {
  CHECKED_LOCK(engine_var_mutex);
  setVarLocked(key, value);
}

void engine_var::replaceVar(const std::string& key, const std::string& value) {
  CHECKED_LOCK(engine_var_mutex);
  setVarLocked(key, "");
  setVarLocked(key, value);
}

void engine_var::putVar(const std::string& key, const std::string& value) {
  CHECKED_LOCK(engine_var_mutex);
  setVarLocked(key, "");
  setVarLocked(key, value);
  // A checkbox or a radio button's variable is a form field's, whoever sets it.
  auto it = resolveLocked(key);
  if (it != variables.end() && listedName(it->first) == it->first) client_set.insert(it->first);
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
  client_set.erase(listedName(it->first));
  variables.erase(it);
}

std::string engine_var::findVar(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  return listLocked(key, listing::names);
}

std::string engine_var::findVarAndPrint(const std::string& key) {
  CHECKED_LOCK(engine_var_mutex);
  return listLocked(key, listing::names_and_values);
}

std::string engine_var::listLocked(const std::string& key, listing style) {
  std::string lines;
  // In byte order the names that begin with `key` form one run from its
  // lower bound.
  for (auto it = variables.lower_bound(key);
       it != variables.end() && it->first.compare(0, key.size(), key) == 0; ++it) {
    if (contains(it->first, kSubmitMarker)) continue;
    std::string name = listedName(it->first);
    if (style == listing::names) {
      lines += name;
      lines += '\n';
      continue;
    }
    lines += '"';
    lines += name;
    lines += "\" = \"";
    lines += it->second;
    lines += "\"\n";
  }
  return lines;
}

void engine_var::dumpVars() {
  CHECKED_LOCK(engine_var_mutex);
  for (const auto& [name, value] : variables) {
    const char* shown = secrets.count(name) != 0 ? "********" : value.c_str();
    TRACE(kTraceLock, "%s = %s\n", name.c_str(), shown);
  }
}

void engine_var::markSecret(const std::string& name) {
  CHECKED_LOCK(engine_var_mutex);
  secrets.insert(name);
}

bool engine_var::isSecret(const std::string& name) {
  CHECKED_LOCK(engine_var_mutex);
  auto it = resolveLocked(name);
  return secrets.count(it != variables.end() ? it->first : name) != 0;
}

std::string engine_var::maskSecrets(const std::string& post) {
  CHECKED_LOCK(engine_var_mutex);
  std::string shown;
  for (std::string_view field : post_fields(post)) {
    if (field.data() != post.data()) shown += '&';  // not the first field
    size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      const std::string field_name = URItoASCII(std::string(field.substr(0, equals)));
      auto it = resolveLocked(lastFormKey + ":" + field_name);
      if ((it != variables.end() && secrets.count(it->first) != 0) ||
          secret_fields.count(field_name) != 0) {
        shown.append(field.substr(0, equals + 1)).append("********");
        continue;
      }
    }
    shown.append(field);
  }
  return shown;
}

bool engine_var::updateVars(const std::string& post) {
  if (post.empty()) return true;
  const auto fields = decoded_fields(post);
  CHECKED_LOCK(engine_var_mutex);
  // The whole post is checked before anything is stored: a post against
  // another form (a stale page) changes nothing.
  for (const auto& [name, value] : fields) {
    if (postTargetLocked(name, value) == post_target::unknown) {
      TRACE(kTraceShutdown, "%s:%s -- Not Found!\n", lastFormKey.c_str(), name.c_str());
      return false;
    }
  }
  // Browsers send nothing for unticked boxes and unchosen buttons.
  const std::string form_prefix = lastFormKey + ":";
  for (std::string_view marker : {kCheckboxMarker, kRadioMarker}) {
    for (auto it = variables.lower_bound(form_prefix);
         it != variables.end() && it->first.compare(0, form_prefix.size(), form_prefix) == 0; ++it)
      if (contains(it->first, marker)) it->second.clear();
  }
  // A name posted more than once (a multiple select, boxes of one name) keeps
  // every value: the first replaces the stored one, the others are appended.
  std::set<std::string> posted;
  for (const auto& [name, value] : fields) {
    storePostFieldLocked(name, value, posted.insert(name).second);
  }
  return true;
}

void engine_var::updateVars(html_document* theDoc) {
  const std::vector<html_form*> forms = page_forms(theDoc);
  if (forms.empty()) {
    TRACE_FN(kTraceShutdown | kTraceFunction, "No form!\n");
    return;
  }
  CHECKED_LOCK(engine_var_mutex);
  // Defaults mode for the whole pass, under one hold of the lock, so that no
  // other caller's store is ever refused.
  varChange = false;
  // Posts are read against the page's first form.
  lastFormKey = forms.front()->getKey();
  if (screens_ != nullptr) screens_->setScreenID(lastFormKey.c_str());
  for (html_form* form : forms) takeDefaultsLocked(form);
  varChange = true;
}

void engine_var::takeDefaultsLocked(html_form* form) {
  const std::string form_key = form->getKey();
  // Variables this page created: a radio group's takes the value of its
  // checked button wherever that stands, not only the first button's.
  std::set<std::string> created;
  for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
    std::string item_key = item->getKey();
    if (item_key.empty()) continue;
    std::string name = form_key + ":" + item_key;
    std::string value = item->getValue();
    // A form shows it: from now on it is this field's answer.
    client_set.erase(listedName(name));
    size_t count = variables.size();
    setVarLocked(name, value);
    if (contains(item_key, kRadioMarker)) {
      if (variables.size() > count) created.insert(name);
      if (!value.empty() && created.count(name) != 0) {
        std::string& stored = variables[name];
        if (stored.empty()) stored = value;
      }
    }
    auto* input = dynamic_cast<html_input*>(item);
    if (input != nullptr && input->isPassword()) {
      secrets.insert(name);
      secret_fields.insert(item_key);
    }
  }
}

void engine_var::updateDocument(html_document* theDoc) {
  const std::vector<html_form*> forms = page_forms(theDoc);
  if (forms.empty()) {
    TRACE_FN(kTraceShutdown | kTraceFunction, "No form!\n");
    return;
  }
  for (html_form* form : forms) {
    const std::string form_key = form->getKey();
    for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
      std::string item_key = item->getKey();
      if (item_key.empty()) continue;
      std::string value = getVar(form_key + ":" + item_key);
      // An item that shows the value already stays as the page wrote it
      // (entities such as "&#39;" are not written anew).
      if (!value.empty() && item->getValue() == value) continue;
      item->putValue("");
      if (!value.empty()) item->putValue(value);
    }
  }
}

engine_var::post_target engine_var::postTargetLocked(const std::string& name,
                                                     const std::string& value) {
  const std::string key = lastFormKey + ":" + name;
  if (variables.count(key) != 0) return post_target::plain;
  if (variables.count(key + std::string(kRadioMarker)) != 0) return post_target::radio;
  if (variables.count(key + std::string(kCheckboxMarker)) != 0) return post_target::checkbox;
  if (variables.count(key + std::string(kSubmitMarker)) != 0 ||
      (name == "Next" && value == "Auto")) {
    return post_target::ignored;
  }
  return post_target::unknown;
}

void engine_var::storePostFieldLocked(const std::string& name, const std::string& value,
                                      bool first_of_name) {
  const std::string key = lastFormKey + ":" + name;
  std::string target;
  switch (postTargetLocked(name, value)) {
    case post_target::plain:
      target = key;
      break;
    case post_target::radio:
      // Emptied above: the chosen button's value is simply stored.
      setVarLocked(key + std::string(kRadioMarker), value);
      return;
    case post_target::checkbox:
      target = key + std::string(kCheckboxMarker);
      break;
    case post_target::ignored:
    case post_target::unknown:
      return;
  }
  if (first_of_name) setVarLocked(target, "");
  setVarLocked(target, value);
}
