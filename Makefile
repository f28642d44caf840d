# The two commands of the README: `make run` and `make test`.
ARGS ?=
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: run build install test test-build test-loaded test-tsan tsan-build test-fuzz fuzz-build bench clean

run: build
	./$(BUILD)/src/zentrope-mcp $(ARGS)

build:
	scripts/install-deps run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The server in $(PREFIX)/bin.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The test tree runs under AddressSanitizer and UndefinedBehaviorSanitizer.
test-build:
	scripts/install-deps test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROPE_TESTS=ON -DZENTROPE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The tests, the MCP end-to-end tests, the ThreadSanitizer programs and the fuzzers; the
# last two trees compile while the first tests run (tests/run-all).
test: test-build
	tests/run-all $(TEST_BUILD) $(JOBS)

# The whole ctest beside a CPU hog on every core, $(RUNS) runs (tests/run-loaded).
RUNS ?= 3
test-loaded: test-build
	tests/run-loaded $(TEST_BUILD) $(RUNS)

# The queues, futures, events, the transport, the socket engine, the client, the connection
# layer, SFTP, the MCP module's HTTP server and transport, and the enrolment under
# ThreadSanitizer (tests/run-tsan lists the programs and filters).
TSAN_TARGETS = core_ssh_tests transport_tests nio_tests transport_peer_tests client_tests client_matrix_tests \
  client_peer_tests connection_tests connection_peer_tests mcp_protocol_tests sftp_peer_tests \
  sftp_concurrency_tests enrolment_app_tests

tsan-build:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROPE_TESTS=ON -DZENTROPE_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)

test-tsan: tsan-build
	tests/run-tsan

fuzz-build:
	FUZZ_BUILD_ONLY=1 tests/fuzz/run-fuzzers

# The parsers of outside input under libFuzzer, for a bounded time each.
test-fuzz:
	tests/fuzz/run-fuzzers 20

bench:
	scripts/install-deps test
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTROPE_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do "$$b" || exit 1; done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-bench build-tsan build-fuzz
