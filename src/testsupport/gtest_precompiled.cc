// The target that makes the precompiled GoogleTest header every test file
// reuses (see kdl_test_code in the top CMakeLists.txt); no code of its own.
