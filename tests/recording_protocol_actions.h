// Protocol actions that only record what the tokenizer asked for: linked
// in place of the engine's own (protocol_actions.cc) where two tokenizers
// are compared, so that a request can ask for anything without anything
// being started, written or signalled.
#ifndef KDL_TESTS_RECORDING_PROTOCOL_ACTIONS_H_
#define KDL_TESTS_RECORDING_PROTOCOL_ACTIONS_H_

#include <string>
#include <vector>

// One entry per action called since the last clear: its name and, for an
// item, its text as the action received it.
std::vector<std::string>& recorded_actions();

#endif  // KDL_TESTS_RECORDING_PROTOCOL_ACTIONS_H_
