#pragma once
// Process entry: chooses between the code-execution sandbox worker, the `zorv invoke` client and
// the application, and answers the process's exit status.

namespace zorv::app {

int main_entry(int argc, char** argv);

}  // namespace zorv::app
