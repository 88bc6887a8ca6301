#pragma once
// The whole command under a fresh simulated host, judged (host/check/command_run.h), with the
// plug-in's heap counted by the tests' allocation counter.
#include "host/check/command_run.h"

namespace orvane::test {

using check::CallName;
using check::CommandRun;
using check::CopyFrame;
using check::FrameBytes;
using check::kLargerOldElements;
using check::OutputFaults;
using check::OutputTexts;
using check::ParamStart;
using check::PrepareFrame;
using check::ReadOutputs;
using check::RunOptions;
using check::StartSetup;
using check::StartSetups;
using check::TextArrayFault;

// The allocation counter (alloc_counter.h) as the judge's heap counter.
const check::HeapCounter& CountedHeap();

// check::JudgeCommand with the plug-in's heap counted by the allocation counter, unless
// `options` names a counter of its own.
CommandRun RunCommand(sim::PackexFn entry, const StartSetup& setup, const RunOptions& options = {});

}  // namespace orvane::test
