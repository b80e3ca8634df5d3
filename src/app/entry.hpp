#pragma once
// Process entry: argument handling and the start-up sequence.

namespace zorv::app {

int main_entry(int argc, char** argv);

}  // namespace zorv::app
