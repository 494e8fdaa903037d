// Checking an answer file (a saved variable file) against the screens it is
// meant for, before an unattended run: the answers are loaded into a store of
// their own, each screen's page is filled from it as automation would fill
// it, and what automation would post is compared with the answers.
//
// Four kinds of problem are found:
// - "no field": an answer that matches no field of any form shown;
// - "posted empty": a text, password, text area, select or radio group that
//   would be posted without a value;
// - "not a choice": an answer for a select, a radio group or a checkbox that
//   is none of its choices (automation would post another value, or none);
// - "file cannot hold": an answer whose line in the file does not read back
//   as written (a double quote inside an unescaped value, a last line
//   without a line end), or that a saved file would not carry back.
//
// Variables that a screen set itself (a saved file's section under
// engine_var::kClientSetHeading: a job id, a progress figure) are no form's
// answers: when no form shows them they are listed apart, not checked.
#ifndef KDL_CLIENTS_ANSWER_CHECK_H_
#define KDL_CLIENTS_ANSWER_CHECK_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_var.h"

struct answer_problem {
  std::string kind;    // one of the four kinds above
  std::string screen;  // the screen program, or "" for the answer file
  std::string name;    // the variable
  std::string detail;  // what is wrong, with the value where it helps
};

class answer_check {
 public:
  answer_check() = default;
  answer_check(const answer_check&) = delete;
  answer_check& operator=(const answer_check&) = delete;

  // Loads the answer file. False with the reason when it cannot be read.
  bool load(const std::string& path, std::string* error);

  // One screen's page as its program printed it on GET. Only one page is
  // parsed at a time (the page parser is process-wide).
  void addScreen(const std::string& screen, const std::string& page);

  // Every problem found, answers without a field last.
  std::vector<answer_problem> problems() const;

  // The answers set by a screen that no form shows (name and value), in
  // name order: not checked, and no problem.
  std::vector<std::pair<std::string, std::string>> setByScreen() const;

  // The problems as a table with a header line; "" when there are none.
  static std::string table(const std::vector<answer_problem>& problems);

  // The answers of setByScreen under the heading "SET BY A SCREEN, NOT
  // CHECKED", a name and its quoted value a line; "" when there are none.
  static std::string apartList(const std::vector<std::pair<std::string, std::string>>& apart);

 private:
  // The answers' lines read strictly: the value between the value's opening
  // quote and the line's last quote, and the line number.
  struct file_line {
    int number = 0;
    std::string value;
    bool has_line_end = true;
  };
  void checkFileLines(const std::string& text);
  void checkRoundTrip();

  engine_var store_;
  std::map<std::string, std::string> answers_;  // as loaded, "version" left out
  std::set<std::string> fields_;                // every field shown, markers cut
  std::set<std::string> set_by_screen_;         // names in the file's client section
  std::vector<answer_problem> found_;
};

#endif  // KDL_CLIENTS_ANSWER_CHECK_H_
