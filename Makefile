# Thin wrapper over CMake: `make demo` builds and runs the program, `make test`
# builds and runs every test (the same as CI's release pass).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build demo test test-asan bench format clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_EXTRA)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/zelvane version

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The project's own code under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_EXTRA=-DZV_SANITIZE=ON

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target bench

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan
