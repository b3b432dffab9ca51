// A TPatternEngine that lets tests reach the program primitives and the program bytes.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "PatternEngine.h"

class TestEngine : public TPatternEngine {
 public:
  using TPatternEngine::CheckProgram;
  using TPatternEngine::EmitByte;
  using TPatternEngine::EmitNode;
  using TPatternEngine::InsertNode;
  using TPatternEngine::LinkOperandTail;
  using TPatternEngine::LinkTail;
  using TPatternEngine::NextNode;

  // Starts an empty program of the given size for hand-built node chains.
  void StartProgram(int32_t size) {
    fProgram.reset(new uint8_t[size]());
    fProgramSize = size;
    fProgram[0] = ProgramMark;
    fCompile.emitPos = 1;
  }
  void StartSizing() {
    fProgramSize = 0;
    fCompile.emitPos = SizingMarker;
  }
  int32_t EmitPos() const { return fCompile.emitPos; }
  int32_t CountedSize() const { return fProgramSize; }
  uint8_t* MutableProgram() { return fProgram.get(); }
  uint32_t ProgramModifiers() const { return fProgramModifiers; }
};

// The node lines of a program listing, without the start analysis that follows them.
inline std::string NodeLines(const TPatternEngine& engine) {
  std::istringstream in(engine.ProgramListing());
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != ' ') break;
    out += line.substr(line.find_first_not_of(' ')) + "\n";
  }
  return out;
}

// The EPatternError that `f` throws; a test failure when it throws none.
template <typename F>
EPatternError Caught(F&& f) {
  try {
    f();
  } catch (const EPatternError& e) {
    return e;
  }
  ADD_FAILURE() << "no EPatternError was thrown";
  return EPatternError("", -1, -1);
}
