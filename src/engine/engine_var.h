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

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_mutex.h"
#include "thread_annotations.h"

class screen_mgr;
class html_form;
struct html_document;

class engine_var {
 public:
  static constexpr std::string_view kCheckboxMarker = ":type=checkbox";
  static constexpr std::string_view kRadioMarker = ":type=radio";
  static constexpr std::string_view kSubmitMarker = ":type=submit";
  // The comment line that opens the variable file's section of variables
  // set by a client's put (see putVar), not by a form.
  static constexpr std::string_view kClientSetHeading = "# Set by a screen, not a form field";

  // `screens` is the screen list that the variable file walks and whose
  // current screen takes a parsed form's key as its id; it must outlive the
  // store. Null: no screen list (the file then holds only the global part).
  explicit engine_var(screen_mgr* screens = nullptr);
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

  // replaceVar for a client's put (a screen program's var-client, say): the
  // variable then counts as set by a screen, not as a form field's answer,
  // until a parsed form binds it, a file loads it or it is deleted (a
  // checkbox or radio variable always stays a field's). The variable file
  // keeps such variables in a section of their own.
  void putVar(const std::string& key, const std::string& value) EXCLUDES(engine_var_mutex);

  // The value of `key`, else of `key` + kCheckboxMarker, else of `key` +
  // kRadioMarker; "" when none exists.
  std::string getVar(const std::string& key) EXCLUDES(engine_var_mutex);

  // The name a variable is listed and saved under: `name` without a
  // checkbox or radio marker.
  static std::string listedName(const std::string& name);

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
  // name order. Values of password fields are shown as "********".
  void dumpVars() EXCLUDES(engine_var_mutex);

  // Remembers that `name` holds what was typed into a password field, so
  // that it is never shown in the log.
  void markSecret(const std::string& name) EXCLUDES(engine_var_mutex);
  // True when `name` (resolved as getVar resolves it) holds a password.
  bool isSecret(const std::string& name) EXCLUDES(engine_var_mutex);

  // `post` with the values of password fields replaced by "********", for
  // the log: fields of the form parsed last that hold a password, and every
  // field named as a password field of any form parsed so far (a stale or
  // replayed post from another screen is read against the wrong form).
  std::string maskSecrets(const std::string& post) EXCLUDES(engine_var_mutex);

  // Stores a URL-encoded form post against the form parsed last. The whole
  // post is checked first: when any field is one the form does not know, it
  // returns false and nothing is changed. Otherwise ticked boxes and chosen
  // radio buttons being all the post carries, the form's checkbox and radio
  // variables are emptied; each field's value then replaces the value of
  // "<form key>:<name>" (or its marked name), and a name posted again (a
  // multiple select, boxes of one name) appends its value after "&". A
  // "Next=Auto" field and submit buttons are accepted without storing. An
  // empty post returns true at once.
  bool updateVars(const std::string& post) EXCLUDES(engine_var_mutex);

  // Takes a freshly parsed page's forms: the first form's key becomes the
  // key posts are read against and the current screen's id; each bound
  // item's initial value is stored only where its variable does not exist
  // yet (defaults never overwrite). A radio group new to the store takes the
  // value of its checked button, wherever it stands. Password inputs are
  // remembered as secrets. A page without a form changes nothing.
  void updateVars(html_document* theDoc) EXCLUDES(engine_var_mutex);

  // Writes the stored values into the bound items of the page's forms: an
  // item whose value is its variable's already is left as it is; any other
  // is emptied, then given its variable's value when that is not empty.
  void updateDocument(html_document* theDoc) EXCLUDES(engine_var_mutex);

  // Saves the variables to `filename`: a header naming the user and the
  // time, the variables of keyless forms, then per listed screen its file,
  // its id and the variables of its form, then per form key the variables
  // that no listed screen's id claims (the forms of screens not shown yet),
  // then the variables set by a client's put (see putVar). Every variable
  // but "version" and submit buttons is saved. A value holding a double quote or
  // a line feed is written as an escaped line (see engine_var_file.cc). A
  // variable whose name holds either cannot be written so that it loads back
  // the same: it is left out, with a trace line (mask 0x1). The file is
  // replaced whole (see replace_file_atomically): it belongs to the engine's
  // user with mode 0600, since it carries passwords. Returns 0, or -1 with
  // trace lines (mask 0x1) when the file cannot be replaced (a symbolic link
  // at `filename` is refused); the previous file is then kept as it was.
  int write(const std::string& filename) EXCLUDES(engine_var_mutex);

  // Loads the variable lines of a saved file, each replacing the stored
  // value (under the marked name where one exists); escaped lines are
  // unescaped. Comment lines (first non-blank character "#") and everything
  // else are ignored; variables not in the file keep their values. Returns
  // 0, or -1 when the file cannot be opened.
  int read(const std::string& filename) EXCLUDES(engine_var_mutex);

  // Everything the store holds, as plain values, for the checkpoint (see
  // engine_var_snapshot.cc).
  struct snapshot {
    std::map<std::string, std::string> variables;
    std::set<std::string> secrets;
    std::string last_form_key;
    std::set<std::string> client_set;  // listed names, see putVar
  };
  snapshot takeSnapshot() EXCLUDES(engine_var_mutex);
  // Replaces the whole store by `state`.
  void restoreSnapshot(const snapshot& state) EXCLUDES(engine_var_mutex);

 private:
  // setVar without taking the lock, for operations that hold it across
  // several stores (taking a parsed page's defaults, loading a file).
  void setVarLocked(const std::string& key, const std::string& value) REQUIRES(engine_var_mutex);

  // Applies the reading rules of the variable file to one chunk of it;
  // `state` carries the field counter, name and value across chunks.
  struct file_reader;
  void readChunkLocked(file_reader* reader, const char* data, size_t size)
      REQUIRES(engine_var_mutex);

  // Where a post field (already decoded) goes, against lastFormKey.
  enum class post_target { plain, radio, checkbox, ignored, unknown };
  post_target postTargetLocked(const std::string& name, const std::string& value)
      REQUIRES(engine_var_mutex);

  // Stores one post field that postTargetLocked accepted: replacing the
  // stored value when `first_of_name`, appended to it otherwise.
  void storePostFieldLocked(const std::string& name, const std::string& value, bool first_of_name)
      REQUIRES(engine_var_mutex);

  // The defaults of one form of a freshly parsed page; in defaults mode.
  void takeDefaultsLocked(html_form* form) REQUIRES(engine_var_mutex);

  // One line of the variable file for `name` (which holds no double quote
  // and no line feed) and `value`.
  static std::string fileLine(const std::string& name, const std::string& value);

  // The variable getVar and delVar act on, or variables.end().
  std::map<std::string, std::string>::iterator resolveLocked(const std::string& key)
      REQUIRES(engine_var_mutex);

  // The listings of findVar and findVarAndPrint.
  enum class listing { names, names_and_values };
  std::string listLocked(const std::string& key, listing style) REQUIRES(engine_var_mutex);

  // The variable file after its header, for the list screens (file name and
  // id, in list order). See engine_var_file.cc.
  std::string fileBodyLocked(const std::vector<std::pair<std::string, std::string>>& screens)
      REQUIRES(engine_var_mutex);

  static engine_mutex engine_var_mutex;

  // True: setVar may change existing variables. False only while a parsed
  // page's initial values are being taken as defaults, which happens under
  // the lock from start to end.
  bool varChange GUARDED_BY(engine_var_mutex) = true;

  // Ordered by name in ascending byte order; names are case-sensitive.
  std::map<std::string, std::string> variables GUARDED_BY(engine_var_mutex);

  // The key of the form parsed last; posts are read against it.
  std::string lastFormKey GUARDED_BY(engine_var_mutex);

  // Names of variables bound to password inputs.
  std::set<std::string> secrets GUARDED_BY(engine_var_mutex);
  // Field names (without form key) of password inputs of every form parsed.
  std::set<std::string> secret_fields GUARDED_BY(engine_var_mutex);

  // Listed names (markers cut) of variables set by a client's put and not
  // since bound to a parsed form's item, loaded from a file or deleted.
  std::set<std::string> client_set GUARDED_BY(engine_var_mutex);

  screen_mgr* const screens_;
};

#endif  // KDL_ENGINE_ENGINE_VAR_H_
