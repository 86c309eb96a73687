// Does what the document library does at a document's start and at a question: starts the
// monitor from AutoExec when none runs, then asks the user Yes or No. Prints the answer.
#include <cstdio>

#include "kvr8260.h"
#include "kvr8260/internal.h"

int main() {
    kvr::EnsureMonitor();
    const int answer = kvr::Prompt("probe", "a question", KVR8260_BUTTONS_YES_NO, 0);
    std::printf("answer=%d\n", answer);
    return 0;
}
