# Two entry points: `make run` installs what is missing, builds a release
# binary and runs the proxy in the foreground; `make test` builds with the
# sanitizers and runs every unit and integration test.

JOBS ?= $(shell nproc)

.PHONY: run build test deps clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	mkdir -p var
	./build/pelmora -f -c etc/pelmora.xml -s etc/section.xml -l var/pelmora.log -a var/access.log -e var/extended.log

test: deps
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DPELMORA_SANITIZE=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-test
