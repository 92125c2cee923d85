# Tovrin: the two commands a newcomer needs are `make run` and `make test`.
SHELL := /bin/bash
BUILD_TYPE ?= Release
SANITIZE ?=
JOBS ?= $(shell nproc)
# `make fuzz`: seconds per fuzz target, how many targets run at once, and
# which (empty: all of them, e.g. FUZZ_TARGETS="router url").
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 6 ? n : 6 )))
FUZZ_TARGETS ?=
# `make install`: where to, and a staging root in front of it (packagers).
PREFIX ?= /usr/local
DESTDIR ?=

# Debian packages each goal needs; `setup` installs those that are missing.
PKGS_BUILD := g++ cmake ninja-build
PKGS_TEST := $(PKGS_BUILD) googletest curl util-linux iproute2 procps systemd strace binutils man-db daemontools
PKGS_BENCH := $(PKGS_BUILD) wrk nginx-light lighttpd h2o gnuplot-nox linux-perf strace util-linux procps iproute2 curl python3 valgrind
PKGS_FUZZ := $(PKGS_BUILD) clang libclang-rt-14-dev
PKGS_BROWSER := $(PKGS_BUILD) chromium curl
PKGS_PACKAGE := $(PKGS_BUILD) dpkg-dev file lintian
PKGS_FORMAT := clang-format git
PKGS_DEPLOY := $(PKGS_BUILD) haproxy wrk curl util-linux iproute2 procps openssl socat chromium
PKGS_SYSTEMD := $(PKGS_PACKAGE) debootstrap systemd-container tar procps wrk
PKGS_FRESH := debootstrap git tar util-linux
# `make test-systemd` and `make test-fresh`: the Debian archive that their
# roots come from.
SYSTEMD_MIRROR ?= http://deb.debian.org/debian

# The goals that install a list each: setup-build installs PKGS_BUILD, and so on.
SETUP_GOALS := build test bench fuzz browser package deploy systemd fresh format
ifeq ($(SANITIZE),)
  BUILD_DIR := build
else ifeq ($(SANITIZE),1)
  override SANITIZE := address
  BUILD_DIR := build-asan
else ifeq ($(SANITIZE),address)
  BUILD_DIR := build-asan
else ifeq ($(SANITIZE),thread)
  BUILD_DIR := build-tsan
else
  $(error SANITIZE must be empty, 1, address or thread)
endif

.PHONY: run build test test-browser $(SETUP_GOALS:%=setup-%) bench soak fuzz \
  install package test-deploy test-systemd test-fresh format-check clean

run: setup-build
	$(MAKE) build BUILD_TYPE=Release TOVRIN_TESTS=OFF
	exec ./build/tovrin

build:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DSANITIZE=$(SANITIZE) -DTOVRIN_TESTS=$(or $(TOVRIN_TESTS),ON) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup-test
	$(MAKE) build BUILD_TYPE=$(if $(SANITIZE),Debug,$(BUILD_TYPE)) SANITIZE=$(SANITIZE)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The first day on a fresh machine: a Debian 12 root as debootstrap makes it
# (build/fresh-root.tar, kept across runs; delete it to make it anew), and in
# a new copy of it, chrooted in namespaces of its own, the README's first
# steps as written, cloning the committed HEAD; then `make test` there, and
# a user's missing packages on a machine without sudo. Needs root; the output
# of every step goes to build/fresh.log.
test-fresh: setup-fresh
	@mkdir -p build
	[ -f build/fresh-root.tar ] || bash tests/fresh/make-root.sh build/fresh-root.tar $(SYSTEMD_MIRROR)
	bash tests/fresh/run.sh build/fresh-root.tar build/fresh.log

# setup-build, setup-test, ...: installs what PKGS_BUILD, PKGS_TEST, ... name.
$(SETUP_GOALS:%=setup-%): setup-%:
	@bash scripts/setup.sh $(PKGS_$(shell echo '$*' | tr a-z A-Z))

# Fails on any difference from .clang-format in the tracked C++ files.
format-check: setup-format
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# The binary, the sample site, the service unit, the man page and the README
# under PREFIX (behind DESTDIR); then the site root that the unit serves,
# filled with the sample site only where none exists yet.
install: setup-build
	$(MAKE) build BUILD_TYPE=Release TOVRIN_TESTS=OFF CMAKE_ARGS=-DCMAKE_INSTALL_PREFIX=$(PREFIX)
	DESTDIR="$(DESTDIR)" cmake --install build
	DESTDIR="$(DESTDIR)" cmake --install build --component site-root

# The Debian package (build-pkg/package/tovrin_VERSION_ARCH.deb), built for the
# prefix /usr with Debian's hardening flags, then checked with lintian, and
# installed, upgraded and purged in a scratch dpkg root.
package: setup-package
	cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTOVRIN_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now"
	cmake --build build-pkg -j $(JOBS)
	cd build-pkg && cpack -G DEB
	lintian --fail-on error build-pkg/package/tovrin_*.deb
	bash tests/package/deb.sh build-pkg/package/tovrin_*.deb

# Three instances in network namespaces of their own behind HAProxy
# (deploy/haproxy.cfg): HTTPS and HTTP/2 with curl and headless Chromium, then,
# under load, one instance killed, all restarted in turn by
# deploy/rolling-restart, and one stopped while slow clients download.
test-deploy: setup-deploy
	$(MAKE) build BUILD_TYPE=Release TOVRIN_TESTS=OFF
	bash tests/deploy/run.sh ./build/tovrin

# The package under a real systemd: a Debian 12 root made once with
# debootstrap (build/systemd-root-HASH.tar, kept across runs and made anew
# when tests/systemd/make-root.sh changes; delete it to make it anew), booted
# with systemd-nspawn; the single unit, three instances behind HAProxy, and a
# reboot. Needs root; not part of `make test`.
SYSTEMD_ROOT = build/systemd-root-$(shell sha256sum tests/systemd/make-root.sh | cut -c1-12).tar
test-systemd: setup-systemd package
	@mkdir -p build
	[ -f $(SYSTEMD_ROOT) ] || bash tests/systemd/make-root.sh $(SYSTEMD_ROOT) $(SYSTEMD_MIRROR)
	bash tests/systemd/run.sh build-pkg/package/tovrin_*.deb $(SYSTEMD_ROOT)

bench: setup-bench
	$(MAKE) build BUILD_TYPE=Release TOVRIN_TESTS=OFF
	bash bench/run.sh ./build/tovrin

# `make soak` (SANITIZE=1 or thread for a sanitizer build): load and hostile
# clients at once; fails on leftover descriptors or unexpected log lines.
soak: setup-bench
	$(MAKE) build BUILD_TYPE=$(if $(SANITIZE),Debug,Release) SANITIZE=$(SANITIZE) TOVRIN_TESTS=OFF
	bash bench/soak.sh ./$(BUILD_DIR)/tovrin

test-browser: setup-browser
	$(MAKE) build BUILD_TYPE=Release TOVRIN_TESTS=OFF
	bash tests/browser/run.sh ./build/tovrin

# The fuzz targets of tests/fuzz/, built with clang in build-fuzz/ apart from
# the g++ build, then each run for FUZZ_SECONDS; fails on any finding.
fuzz: setup-fuzz
	cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-pkg
