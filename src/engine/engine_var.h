// The installer's variable store: named text variables shared by the page
// flow (form posts and parsed pages), the client requests and the variable
// file. One instance lives inside the state manager for the life of the
// engine.
//
// Rules every operation follows:
// - A form item's variable is "<form key>:<item key>"; the item key of a
//   checkbox ends in kCheckboxMarker, of a radio button in kRadioMarker, of a
//   submit button in kSubmitMarker. A name given without a marker resolves to
//   the marked name where one exists (setVar, getVar, delVar).
// - Storing a non-empty value on a non-empty variable appends "&" and the
//   value; a caller that replaces a value stores "" first.
// - A new store holds "version" = "KDL 1.0".
//
// Every public operation takes engine_var_mutex for its whole run, so none
// may be called with it held.
#ifndef KDL_ENGINE_ENGINE_VAR_H_
#define KDL_ENGINE_ENGINE_VAR_H_

#include <map>
#include <string>
#include <string_view>

#include "engine_mutex.h"
#include "thread_annotations.h"

class engine_var {
 public:
  static constexpr std::string_view kCheckboxMarker = ":type=checkbox";
  static constexpr std::string_view kRadioMarker = ":type=radio";
  static constexpr std::string_view kSubmitMarker = ":type=submit";

  engine_var();
  virtual ~engine_var();

  engine_var(const engine_var&) = delete;
  engine_var& operator=(const engine_var&) = delete;

  // Stores `value` under `key`:
  // 1. When `key` does not exist: a `key` holding a checkbox or radio marker
  //    takes over the variable of its plain name (the name without the last
  //    14 or 11 characters), if that exists; a plain `key` resolves to
  //    `key` + kCheckboxMarker, else `key` + kRadioMarker, if one exists.
  // 2. Outside change mode (while defaults are being taken) an existing
  //    variable is left as it is.
  // 3. An empty `value` empties the variable, creating it when missing; a
  //    non-empty one is stored on a missing or empty variable and appended
  //    after "&" to a non-empty one.
  void setVar(const std::string& key, const std::string& value) EXCLUDES(engine_var_mutex);

  // setVar(key, "") followed by setVar(key, value) under one hold of the
  // lock, so that no other thread's store lands between the two.
  void replaceVar(const std::string& key, const std::string& value) EXCLUDES(engine_var_mutex);

  // The value of `key`, else of `key` + kCheckboxMarker, else of `key` +
  // kRadioMarker; "" when none exists.
  std::string getVar(const std::string& key) EXCLUDES(engine_var_mutex);

  // True when a variable of exactly this name exists (no marker resolution).
  bool exists(const std::string& key) EXCLUDES(engine_var_mutex);

  // Removes the variable that getVar would read. Traces (mask 0x180)
  // "Delete <name>" with the removed name, or "Not Delete -- <key>" when
  // there is none.
  void delVar(const std::string& key) EXCLUDES(engine_var_mutex);

  // The variables whose names begin with `key` ("" lists all), in ascending
  // byte order of their names, skipping names that hold kSubmitMarker. A name
  // holding kCheckboxMarker is listed without its last 14 characters, one
  // holding kRadioMarker without its last 11.
  // findVar: one "<name>\n" per variable.
  std::string findVar(const std::string& key) EXCLUDES(engine_var_mutex);
  // findVarAndPrint: one "\"<name>\" = \"<value>\"\n" per variable; values
  // are not escaped.
  std::string findVarAndPrint(const std::string& key) EXCLUDES(engine_var_mutex);

  // Writes every variable to the trace (mask 0x2) as "<name> = <value>", in
  // name order.
  void dumpVars() EXCLUDES(engine_var_mutex);

 private:
  // setVar without taking the lock, for operations that hold it across
  // several stores (taking a parsed page's defaults, loading a file).
  void setVarLocked(const std::string& key, const std::string& value) REQUIRES(engine_var_mutex);

  // The variable getVar and delVar act on, or variables.end().
  std::map<std::string, std::string>::iterator resolveLocked(const std::string& key)
      REQUIRES(engine_var_mutex);

  // The listing of findVar (with_values false) and findVarAndPrint (true).
  std::string listLocked(const std::string& key, bool with_values) REQUIRES(engine_var_mutex);

  static engine_mutex engine_var_mutex;

  // True: setVar may change existing variables. False only while a parsed
  // page's initial values are being taken as defaults, which happens under
  // the lock from start to end.
  bool varChange GUARDED_BY(engine_var_mutex) = true;

  // Ordered by name in ascending byte order; names are case-sensitive.
  std::map<std::string, std::string> variables GUARDED_BY(engine_var_mutex);

  // The key of the form parsed last; posts are read against it.
  std::string lastFormKey GUARDED_BY(engine_var_mutex);
};

#endif  // KDL_ENGINE_ENGINE_VAR_H_
