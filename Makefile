# Thin wrapper over CMake.
#   make demo   installs what is missing, builds, and transcribes a recording to SRT
#   make test   builds and runs every test twice: a release build and a build
#               of our own code under AddressSanitizer and UBSan
#   make fuzz   builds the libFuzzer targets with clang (scripts/fuzz.sh runs them)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)

.PHONY: all deps build build-asan demo test test-release test-asan bench fuzz format clean

all: build

deps:
	bash scripts/setup.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DZV_SANITIZE=ON -DZV_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The small model that train/ made, on a held-out dialogue it never heard.
demo: build
	./$(BUILD)/zelvane transcribe models/zelvane-demo-f16.gguf samples/dialogue.wav --format srt

test: test-release test-asan

test-release: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target $$(ls bench/bench_*.cpp | xargs -n1 basename | sed 's/\.cpp$$//')

fuzz: deps
	bash scripts/setup.sh --fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DZV_FUZZ=ON -DZV_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $$(ls tests/fuzz/fuzz_*.cpp | xargs -n1 basename | sed 's/\.cpp$$//')

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
