# The two entry points: `make demo` runs the group-session simulator, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

INTEROP := tests/interop

.PHONY: demo test build configure setup interop-deps node-deps bench install package docs clean

setup:
	@tools/setup.sh

# The independent MLS implementation that tests/interop runs against our library, installed
# exactly as locked; reinstalled only when the lockfile changes. Without npm, `make test` fails.
interop-deps: $(INTEROP)/node_modules/.package-lock.json

$(INTEROP)/node_modules/.package-lock.json: $(INTEROP)/package.json $(INTEROP)/package-lock.json
	@command -v npm >/dev/null || { echo "npm is missing: run make setup as root (Debian's nodejs and npm)" >&2; exit 1; }
	cd $(INTEROP) && npm ci --no-audit --no-fund
	@touch $@

# The Node.js bindings' dependencies (koffi; TypeScript and Node's type declarations to check
# the package's own declarations), installed the same way.
NODE_BINDINGS := bindings/node
node-deps: $(NODE_BINDINGS)/node_modules/.package-lock.json

$(NODE_BINDINGS)/node_modules/.package-lock.json: $(NODE_BINDINGS)/package.json $(NODE_BINDINGS)/package-lock.json
	@command -v npm >/dev/null || { echo "npm is missing: run make setup as root (Debian's nodejs and npm)" >&2; exit 1; }
	cd $(NODE_BINDINGS) && npm ci --no-audit --no-fund
	@touch $@

configure: setup
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The demo needs only the library and the simulator: a session of six members with its report.
# Options go through DEMO_ARGS, e.g. make demo DEMO_ARGS="--attack --svg session.svg".
DEMO_ARGS ?=
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target zerv-sim
	$(BUILD)/zerv-sim $(DEMO_ARGS)

test: build interop-deps node-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The header, the shared library, zerv_stack.pc and the CMake package, under PREFIX.
PREFIX ?= /usr/local
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target zerv_stack
	cmake --install $(BUILD) --prefix $(PREFIX)

# Debian packages in $(BUILD)/packages: libzerv-stack1 (the shared library) and libzerv-stack-dev
# (header, zerv_stack.pc, CMake package), installing under /usr.
package: configure
	cmake --build $(BUILD) -j $(JOBS) --target zerv_stack
	cd $(BUILD) && cpack -G DEB -B packages

# The C interface reference from the header's comments, in $(BUILD)/docs/html (needs doxygen).
docs:
	@command -v doxygen >/dev/null || { echo "doxygen is missing: apt-get install doxygen" >&2; exit 1; }
	doxygen docs/Doxyfile

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD)
