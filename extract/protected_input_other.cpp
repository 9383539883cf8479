#include "protected_input.h"

// Elsewhere than on Linux the tool cannot tell which devices hold a file: it protects
// the input file itself, whatever name reaches it.
ProtectedInput protect_input(const FileFacts& input_facts) { return ProtectedInput { input_facts.identity, {} }; }
