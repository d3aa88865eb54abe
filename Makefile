# The two commands of the README, and the pieces they are made of.
#   make run   install what is missing, build, start the stand-in service and the shell
#   make test  install what is missing, build, run every test (unit, integration, end to end)
#   make build the release build: build/release/tovisk and build/release/tovisk-devservice
#   make bench every benchmark against the release build, then one summary table
#   make release the signed packages and the update manifest, ready to publish (README: Releases)

PRESET ?= release
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps configure build run test bench package release format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-dev.sh $(BUILD_DIR)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Debian package and the portable archive, in the build folder.
package: build
	@cmake --build $(BUILD_DIR) --target portable
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && ls -1 $(CURDIR)/$(BUILD_DIR)/tovisk_*.deb $(CURDIR)/$(BUILD_DIR)/tovisk-*-linux-x86_64.tar.gz

# A release of its own build folder (build/release-signed): the packages with the update public
# key built in, the portable archive signed, and /desktop/latest.json, in build/release-signed/publish.
release: deps
	@bash scripts/release.sh

bench:
	@TOVISK_BENCH_DEPS=1 bash scripts/install-deps.sh
	@$(MAKE) --no-print-directory build
	@bash bench/run-all.sh $(BUILD_DIR)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build
