# The two commands of the README: `make run` and `make test`.
ARGS ?=
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

.PHONY: run build test test-build test-tsan test-fuzz bench clean

run: build
	./$(BUILD)/src/zentrope-mcp $(ARGS)

build:
	scripts/install-deps run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The test tree runs under AddressSanitizer and UndefinedBehaviorSanitizer.
test-build:
	scripts/install-deps test
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROPE_TESTS=ON -DZENTROPE_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)
	cd tests/e2e && ZENTROPE_MCP_BIN=$(CURDIR)/$(TEST_BUILD)/src/zentrope-mcp npm test
	$(MAKE) test-tsan test-fuzz

# Queues, futures, events, the transport library, the socket engine, the transport against its
# peers, the client's transport in memory, SshClient, the password logins, the remote forwards and the local tunnels against their loopback
# peers, the connection layer in memory and against its peers, one sshd and one dropbear row of the client's algorithm matrix (repeated, so that both directions' keys are
# installed in either order) and the MCP module's HTTP server and transport under ThreadSanitizer
# (the 1024-stream case runs in the sanitizer build only: its client threads outlast its wait here).
test-tsan:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENTROPE_TESTS=ON -DZENTROPE_TSAN=ON
	cmake --build build-tsan -j $(JOBS) --target core_ssh_tests transport_tests nio_tests transport_peer_tests client_tests client_matrix_tests client_peer_tests connection_tests connection_peer_tests mcp_protocol_tests sftp_peer_tests sftp_concurrency_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/common/core_ssh_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/transport_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/nio_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/transport_peer_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/client_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/client_peer_tests --gtest_filter='*SshClient*:ClientPasswordLive.*:*RemoteForward*:*LocalTunnel*:UnixListenerLive.*'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/client_peer_tests --gtest_filter='Rows/ClientKexRekeyUnderLoad.*'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/connection_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/connection_peer_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/client_matrix_tests --gtest_repeat=20 \
	  --gtest_filter='Rows/ClientMatrix.*/sshd_ssh_ed25519_aes128_ctr_hmac_sha2_256:Rows/ClientMatrix.*/dropbear_ssh_ed25519_chacha20_poly1305_openssh_com_aead'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/sftp_concurrency_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/mcp/protocol/mcp_protocol_tests \
	  --gtest_filter='-StreamableHttpServerTransportTest.OpenStreamsAreBounded'
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/sftp_peer_tests --gtest_filter='SftpChannelConcurrency.*'
	# Enrolment: one token refresh for concurrent callers, and a certificate sign-in.
	cmake --build build-tsan -j $(JOBS) --target enrolment_app_tests
	TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/mcp/enrolment_app_tests \
	  --gtest_filter='AccessTokenTest.ConcurrentCallers*:CertificateSignInTest.TheCertificate*'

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
