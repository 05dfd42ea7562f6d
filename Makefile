# Front door of the build. Every target does its own set-up (packages, configure, build).
CORES ?= $(shell nproc 2>/dev/null || echo 4)
# Where the available memory is read (a test gives its own file).
MEMINFO ?= /proc/meminfo
# A compiler of a unity batch takes up to 1.8 GB (a sanitizer build's, 2 GiB): the builds run as
# many jobs as there are cores, but no more than one per 2 GiB of available memory, so that a
# build beside other work on a machine with many cores and little memory is not killed for want
# of it. The tests run one job per core.
JOBS ?= $(shell awk -v j=$(CORES) '/^MemAvailable:/ { n = int($$2 / 2097152); if (n < 1) n = 1; if (n > j) n = j; print n; found = 1 } END { if (!found) print (j < 2 ? j : 2) }' $(MEMINFO) 2>/dev/null || echo 2)
SAN_JOBS ?= $(JOBS)
TEST_JOBS ?= $(CORES)
CI_DIR := build/ci
REL_DIR := build/release
FUZZ_DIR := build/fuzz
# Benchmark binaries under build/release/bench, run in this order by `make bench`.
BENCHES := bench_json async/bench_async store_json/bench_store_json patches/bench_patches timeline/bench_timeline persistence/bench_persistence ipc/bench_ipc tasks/bench_tasks runtime/bench_runtime recovery/bench_recovery media/bench_media project_actor/bench_project_actor command_actor/bench_command_actor capture/bench_capture playback/bench_playback playback_service/bench_playback_service service/bench_service packets/bench_packets recording/bench_recording render/bench_render audio_filters/bench_audio_filters event_loop/bench_event_loop transcription/bench_transcription framebuffer/bench_framebuffer \
	media_route/bench_media_route \
	export/bench_export \
	task_actor/bench_task_actor \
	startup/bench_startup \
	journey/bench_journey

.PHONY: deps run test stress-test bench dev-test tsan-test fuzz clean

deps:
	@bash scripts/install-deps.sh

$(CI_DIR)/build.ninja: deps
	cmake --preset ci

run: deps
	cmake --preset ci
	cmake --build --preset ci --target ostrel -j $(JOBS)
	./$(CI_DIR)/desktop/ostrel/ostrel main

# Unit and integration tests, then a short run of the fuzz targets (built with clang).
test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci -j $(TEST_JOBS) --output-on-failure
	$(MAKE) --no-print-directory fuzz

# The whole suite five times in a row with twice as many jobs as cores, beside one busy loop per
# core (STRESS_BUSY=0 leaves them out): no test may depend on timing.
stress-test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	bash scripts/stress-test.sh $(CI_DIR) $(TEST_JOBS) 5

# The fuzz targets run side by side, a minute at most each.
fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_DIR)

# Extra configure arguments of the sanitizer builds (CI asks for line tables only, -g1, which is
# all the sanitizers' reports need and a fraction of full debug information on disk).
SAN_CONFIGURE_ARGS ?=

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer.
dev-test: deps
	cmake --preset dev $(SAN_CONFIGURE_ARGS)
	cmake --build --preset dev -j $(SAN_JOBS)
	ctest --preset dev -j $(TEST_JOBS) --output-on-failure

# The concurrency tests under ThreadSanitizer.
TSAN_TESTS := ostrel-async-tests ostrel-ipc-tests ostrel-ipc-test-helper ostrel-shared-pool-tests \
	ostrel-task-tests ostrel-log-tests ostrel-analytics-tests ostrel-error-reporting-tests \
	ostrel-sqlite-manager-tests ostrel-store-manager-tests ostrel-runtime-tests ostrel-capture-tests \
	ostrel-clipboard-tests ostrel-audio-sink-tests ostrel-playback-tests \
	ostrel-service-tests ostrel-canvas-tests ostrel-audio-filters-tests \
	ostrel-render-pipeline-tests ostrel-render-audio-tests ostrel-render-cpu-tests ostrel-render-cpu-drawing-tests \
	ostrel-native-window-core-tests ostrel-native-window-tests \
	ostrel-menu-core-tests ostrel-menu-tests ostrel-dialog-core-tests ostrel-dialog-tests \
	ostrel-main-actors-tests \
	ostrel-whisper-tests ostrel-transcribe-whisper-tests ostrel-transcribe-parakeet-tests ostrel-playback-service-tests \
	ostrel-source-detect-actor-tests ostrel-disk-audio-actor-tests ostrel-wallpaper-actor-tests \
	ostrel-export-tasks-tests \
	ostrel-app-service-actors-tests ostrel-app-service-actors-io-tests \
	ostrel-task-actor-tests \
	ostrel-tasks-tests \
	ostrel-recovery-end-to-end-tests \
	ostrel-player-actor-tests ostrel-service-handle-tests
# Left out under ThreadSanitizer (it runs in the plain and ASan suites): the 20000 x 3000
# panorama's import and export, a test of pictures and not of threads, whose decoding and scaling
# the sanitizer slows past ten minutes.
TSAN_EXCLUDE := _NOT_BUILT$$|/panorama_jpg
tsan-test: deps
	cmake --preset tsan $(SAN_CONFIGURE_ARGS)
	cmake --build --preset tsan --target $(TSAN_TESTS) -j $(SAN_JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp $$TSAN_OPTIONS" \
	  ctest --test-dir build/tsan -j $(TEST_JOBS) --output-on-failure --exclude-regex '$(TSAN_EXCLUDE)'

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	set -e; for b in $(BENCHES); do echo "== $$b"; ./$(REL_DIR)/bench/$$b; done

clean:
	rm -rf build
