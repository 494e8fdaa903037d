// Rules that rewrite or refuse addresses before a request is made, read
// from a rules file. One rule a line; blank lines and lines starting with
// "#" are skipped; fields are separated by white space:
//
//   map   PATTERN RESULT   the address becomes RESULT; later rules still apply
//   pass  PATTERN [RESULT] the address (or RESULT) is taken; no later rule applies
//   fail  PATTERN          the address is refused; no later rule applies
//   proxy PATTERN PROXY    the request goes through the proxy PROXY
//                          (the first matching proxy rule counts)
//
// A PATTERN matches a whole address; it may hold one "*", which matches any
// text (an empty one too). A "*" in RESULT stands for the text the pattern's
// "*" matched. Keywords are read without regard to case. A file with any
// other line is refused as a whole.
#ifndef KDL_WEBCLI_WEB_RULES_H_
#define KDL_WEBCLI_WEB_RULES_H_

#include <string>
#include <vector>

class web_rules {
 public:
  enum class kind { kMap, kPass, kFail, kProxy };
  struct rule {
    kind what;
    std::string pattern, result;
  };
  // What the rules make of one address.
  struct outcome {
    bool refused = false;
    std::string address;             // the address to use (unchanged when no rule matched)
    std::string proxy;               // "" for a direct request
    std::vector<std::string> steps;  // kind and pattern of each rule that matched, for traces
  };

  // Reads the rules of `text`, replacing any held. Returns false (and sets
  // `err` to the line number and what is wrong) when a line is not a rule;
  // no rule is kept then.
  bool parse(const std::string& text, std::string* err);
  // Reads the file at `path` as parse() does; false also when it cannot
  // be read.
  bool load(const std::string& path, std::string* err);

  outcome translate(const std::string& address) const;
  size_t size() const { return rules_.size(); }

 private:
  std::vector<rule> rules_;
};

#endif  // KDL_WEBCLI_WEB_RULES_H_
