# Two entry points: `make run` installs what is missing, builds a release
# binary and runs the proxy in the foreground; `make test` builds with the
# sanitizers and runs every unit and integration test. `make install` puts
# the release binary, its files and a systemd service under PREFIX (staged
# under DESTDIR when given); `make deb` builds the Debian package. Each target
# installs only the Debian packages its own work needs.

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: run build install deb test tsan fuzz bench soak deps clean

deps:
	./scripts/install-deps run

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build -j $(JOBS)

# -j 1: a rotated log is kept and compressed, never deleted.
run: build
	mkdir -p var
	./build/pelmora -f -j 1 -c etc/pelmora.xml -s etc/section.xml -l var/pelmora.log -a var/access.log -e var/extended.log -r var/performance.log

# The unit and the manual page name the paths under PREFIX: `build`
# configures it, and cmake --install uses it.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build

# The Debian package, built by debhelper (debian/) from a copy of the tree in
# build-deb/src, so that the tree stays clean: build-deb/pelmora_<version>_<arch>.deb,
# then checked by lintian, which must report no error.
deb:
	./scripts/install-deps deb
	rm -rf build-deb && mkdir -p build-deb/src
	tar --exclude='./build*' --exclude=./.git --exclude=./var -cf - . | tar -xf - -C build-deb/src
	cd build-deb/src && DEB_BUILD_OPTIONS="parallel=$(JOBS) nocheck" dpkg-buildpackage -b -us -uc
	lintian --fail-on error --tag-display-limit 0 build-deb/pelmora_*.deb
	ls build-deb/pelmora_*.deb

test:
	./scripts/install-deps test
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

# The proxy and the unit tests built with ThreadSanitizer in build-tsan, then
# every unit test and the whole integration suite against that binary
# (PELMORA_BINARY=build-tsan/pelmora). Reports go to files,
# build-tsan/tsan-reports/tsan.<pid>, one per process that had one: a unit
# test program with a report fails (exit status 66), and an integration test
# fails when a report appears while it runs (tests/integration/conftest.py).
# tsan.supp silences only what lies in the libraries the proxy links. Both
# halves run even when the first fails; the target fails when either did.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports
TSAN_RUN_OPTIONS = halt_on_error=0 second_deadlock_stack=1 history_size=4 \
	suppressions=$(CURDIR)/tsan.supp log_path=$(TSAN_REPORTS)/tsan
tsan:
	./scripts/install-deps tsan
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELMORA_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	status=0; \
	(cd build-tsan && TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS) -E '^integration$$') || status=1; \
	TSAN_OPTIONS="$(TSAN_RUN_OPTIONS)" PELMORA_BINARY=$(CURDIR)/build-tsan/pelmora \
		PELMORA_SOURCE_DIR=$(CURDIR) /usr/bin/python3 -m pytest -q -p no:cacheprovider \
		tests/integration || status=1; \
	ls $(TSAN_REPORTS); exit $$status

# Runs every fuzz target (fuzz/<name>_fuzz.cpp) for FUZZ_SECONDS each, on a
# scratch copy of its corpus plus its saved crashes; a new crash lands in
# build-fuzz/ as <name>-crash-* and stops the run. `make test` replays the
# corpus and fuzz/regressions/<name>/ of every target without the fuzzer.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz:
	./scripts/install-deps fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPELMORA_FUZZ=ON -DPELMORA_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))
	for target in $(FUZZ_TARGETS); do \
		mkdir -p build-fuzz/corpus-$$target && \
		(cd build-fuzz && ./$${target}_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=8192 \
			-artifact_prefix=$$target- \
			$$( [ -f ../fuzz/$$target.dict ] && echo -dict=../fuzz/$$target.dict ) \
			corpus-$$target ../fuzz/corpus/$$target \
			$$( [ -d ../fuzz/regressions/$$target ] && echo ../fuzz/regressions/$$target )) || exit 1; \
	done

# Measures the release binary against Traffic Server, squid, e2guardian and
# tinyproxy on 127.0.0.1 (about twelve minutes); prints one table and writes
# it, with every single run, as TSV files to var/bench/. Needs root: nginx,
# squid and Traffic Server drop privileges. BENCH_BUILD picks the build directory of the release binary.
# Then the content filters' row (about two minutes): Pelmora plain and with
# URL, keyword, MIME and header rules on, beside e2guardian with the same
# phrases and sites (bench/filterbench.py, TSV files filters-*.tsv). Last the
# tail of small hits (about four minutes): 1 KiB hits of Pelmora and squid and
# the origin straight at 10, 50 and 200 clients in five interleaved rounds,
# medians (bench/hittail.py, hittail.tsv).
BENCH_BUILD ?= build
bench:
	./scripts/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target pelmora
	/usr/bin/python3 bench/proxybench.py --pelmora $(BENCH_BUILD)/pelmora --results var/bench
	/usr/bin/python3 bench/filterbench.py --pelmora $(BENCH_BUILD)/pelmora --results var/bench
	/usr/bin/python3 bench/hittail.py --pelmora $(BENCH_BUILD)/pelmora --results var/bench

# Runs the release binary for SOAK_MINUTES of mixed traffic (cache, filters,
# scanning, CONNECT tunnels) with its memory, threads and descriptors sampled
# every 10 seconds (bench/soak.py): fails when a request goes unanswered or
# unlogged, or when a figure grows past its bound after the warm-up. The
# samples go to var/soak/ as a TSV file.
SOAK_MINUTES ?= 30
soak:
	./scripts/install-deps soak
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target pelmora
	/usr/bin/python3 bench/soak.py --pelmora $(BENCH_BUILD)/pelmora --seconds $$(( $(SOAK_MINUTES) * 60 )) --results var/soak

clean:
	rm -rf build build-test build-tsan build-fuzz build-deb
