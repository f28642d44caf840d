// The sanitizers' defaults in the libFuzzer binaries; ASAN_OPTIONS still
// overrides each. A report's allocation and free stacks are kept to 10 frames:
// recording 30 at every allocation and free took about a third of the time of
// the fuzzers that set up a connection. What is found is unchanged, the
// failing access's own stack stays whole, and the input replays with every
// frame in the target's replay program.
extern "C" const char* __asan_default_options() {
    return "malloc_context_size=10";
}
