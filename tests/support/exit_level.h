// The exit level of an operation that must end the program.
#pragma once

#include <gtest/gtest.h>

#include "platform/dos.h"

namespace mx::test {

// The level the operation ends the program with; -1, and a test failure,
// when it returns instead.
template <typename Fn>
int ExitLevelOf(Fn&& fn) {
  try {
    fn();
  } catch (const platform::ProgramExit& exit) {
    return exit.level;
  }
  ADD_FAILURE() << "the operation returned";
  return -1;
}

}  // namespace mx::test
