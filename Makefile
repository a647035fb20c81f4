# Kestrin: the MIPS image is cross-compiled here; host tools, the emulated
# board and the tests are built with CMake in build/host.
#
#   make run     build the image around the demo kernel and boot it on the board
#   make test    install what is missing, build everything, run every test
#   make image KERNEL=raw-kernel | STREAM=kernel.lzma
#   make bench   boot-path benchmark
#   make fuzz    run the fuzz targets (SECONDS=N each, 60 by default)

BUILD      ?= build
HOST       := $(BUILD)/host
TOBJ       := $(BUILD)/target
CROSS      ?= mipsel-linux-gnu-
JOBS       ?= $(shell nproc)
PACK       := $(HOST)/tools/kestrin-pack
BOARD      := $(HOST)/board/kestrin-board

# The image: freestanding, non-PIC, no small data, no library of any kind.
TARGET_FLAGS := -march=mips32r2 -EL -mno-abicalls -fno-pic -mno-shared \
                -G0 -mno-gpopt -mno-check-zero-division -ffreestanding -nostdlib \
                -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables \
                -fno-unwind-tables -fno-jump-tables -fno-tree-switch-conversion \
                -fno-tree-loop-distribute-patterns -fno-common \
                -Wall -Wextra -Werror -I.
# Scheduled for the MT7621's 1004Kc cores; that also lets GCC fill branch delay
# slots with branch-likely instructions, which the core has.
TARGET_CXXFLAGS := $(TARGET_FLAGS) -std=c++20 -O2 -mtune=1004kc -fno-exceptions -fno-rtti \
                   -fno-threadsafe-statics -fno-use-cxa-atexit
TARGET_ASFLAGS := $(TARGET_FLAGS)

# Per-file flags, each measured with make bench (bench/RESULTS.md). The decoding
# loop runs a billion instructions a boot: without the first scheduling pass
# and tree forward propagation GCC allocates its registers better there and
# executes 3% fewer instructions. Its line tables (-g, which changes no
# instruction) let make bench's profile name the part of the decoder each
# instruction belongs to. The console and the header reader run a few
# thousand instructions a boot and are built for size.
$(TOBJ)/lzma/decode.cpp.o: FILE_FLAGS := -fno-schedule-insns -fno-tree-forwprop -g
$(TOBJ)/lzma/stream.cpp.o: FILE_FLAGS := -Os
$(TOBJ)/console/%.cpp.o: FILE_FLAGS := -Os

IMAGE_SOURCES := $(filter-out boot/loader.ld.S,$(wildcard boot/*.S boot/*.cpp lzma/*.cpp console/*.cpp))
IMAGE_OBJECTS := $(patsubst %,$(TOBJ)/%.o,$(IMAGE_SOURCES))
IMAGE_HEADERS := $(wildcard boot/*.h boot/*.inc lzma/*.h console/*.h)

DEMO       := $(BUILD)/demo/demo.bin
DEMO_SOURCES := $(wildcard demo/*.S demo/*.cpp)
DEMO_OBJECTS := $(patsubst %,$(BUILD)/demo/%.o,$(DEMO_SOURCES))

# The clone's own path may hold spaces (make's word lists cannot): paths
# under it are built as strings from CURDIR, never through abspath, and
# reach the shell in single quotes. A relative path for a tool that takes
# options gets a leading ./, so that a name starting with - stays a name.
quote = '$(subst ','\'',$(1))'
absolute = $(if $(filter /%,$(firstword $(1))),$(1),$(CURDIR)/$(1))
as_operand = $(if $(filter /%,$(firstword $(1))),$(1),./$(1))
ABS_BUILD := $(call absolute,$(BUILD))

export KESTRIN_CROSS := $(CROSS)
export KESTRIN_TARGET_OBJS := $(call absolute,$(TOBJ))
export KESTRIN_PACK := $(call absolute,$(PACK))

.PHONY: all deps configure host tools target demo format-image image image-args run run-args test bench \
        fuzz clean

all: host target demo format-image

deps:
	@tools/install-deps

configure:
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_BUILD_ROOT=$(call quote,$(ABS_BUILD)) >/dev/null

# Everything: tools, tests, fuzz targets, benchmarks.
host: configure
	@cmake --build $(HOST) -j$(JOBS) -- --no-print-directory

# Only what make image and make run use.
tools: configure
	@cmake --build $(HOST) -j$(JOBS) --target kestrin-pack kestrin-board -- --no-print-directory

target: $(TOBJ)/objects.list $(TOBJ)/loader.ld

# The objects relative to this folder: the list holds no path of the clone.
$(TOBJ)/objects.list: $(IMAGE_OBJECTS)
	@printf '%s\n' $(patsubst $(TOBJ)/%,%,$(IMAGE_OBJECTS)) > $@

# The linker script takes its addresses and sizes from boot/layout.h. -undef
# keeps the compiler's own macros (mips among them) out of the script.
$(TOBJ)/loader.ld: boot/loader.ld.S boot/layout.h Makefile
	@mkdir -p $(dir $@)
	$(CROSS)gcc -E -P -undef -x assembler-with-cpp -I. $< -o $@

$(TOBJ)/%.cpp.o: %.cpp $(IMAGE_HEADERS) Makefile
	@mkdir -p $(dir $@)
	$(CROSS)g++ $(TARGET_CXXFLAGS) $(FILE_FLAGS) -c $< -o $@

$(TOBJ)/%.S.o: %.S $(IMAGE_HEADERS) Makefile
	@mkdir -p $(dir $@)
	$(CROSS)gcc $(TARGET_ASFLAGS) -c $< -o $@

demo: $(DEMO)

$(BUILD)/demo/%.cpp.o: %.cpp Makefile
	@mkdir -p $(dir $@)
	$(CROSS)g++ $(TARGET_CXXFLAGS) -c $< -o $@

$(BUILD)/demo/%.S.o: %.S Makefile
	@mkdir -p $(dir $@)
	$(CROSS)gcc $(TARGET_ASFLAGS) -c $< -o $@

$(DEMO): $(DEMO_OBJECTS) demo/demo.ld
	$(CROSS)ld -EL -nostdlib -T demo/demo.ld -o $(BUILD)/demo/demo.elf $(DEMO_OBJECTS)
	$(CROSS)objcopy -O binary $(BUILD)/demo/demo.elf $@

# The console board test boots an image of the console objects above.
include tests/console/board/format_image.mk
format-image: $(FORMAT_IMAGE)

# make image KERNEL=raw-kernel, or STREAM=ready.lzma (exact size in its header).
# tools/link-image holds a lock on the build folder while it builds.
image: image-args deps tools target
ifneq ($(STREAM),)
	@tools/link-image -- $(call quote,$(STREAM)) $(call quote,$(BUILD))
else
	@tools/link-image --kernel -- $(call quote,$(KERNEL)) $(call quote,$(BUILD))
endif

# A wrong command line is said before anything is built, and never read as
# one of its two halves.
image-args:
ifeq ($(STREAM)$(KERNEL),)
	@echo "make image: give KERNEL=path/to/raw-kernel or STREAM=path/to/kernel.lzma" >&2; exit 2
else ifneq ($(and $(STREAM),$(KERNEL)),)
	@echo "make image: give KERNEL=path/to/raw-kernel or STREAM=path/to/kernel.lzma, not both" >&2; exit 2
endif

# make run builds from a kernel only: a STREAM= would be dropped and the demo
# built over the last image.
run-args:
ifneq ($(and $(IMAGE),$(KERNEL)),)
	@echo "make run: give KERNEL=path/to/raw-kernel or IMAGE=path/to/loader.elf, not both" >&2; exit 2
else ifneq ($(STREAM),)
	@echo "make run: STREAM= is for make image; build with make image STREAM=..., then boot with make run IMAGE=build/loader.elf" >&2; exit 2
endif

# make run: the demo kernel by default; KERNEL=raw-kernel or IMAGE=file.elf.
run: run-args deps tools target demo
ifneq ($(IMAGE),)
	@$(BOARD) $(call quote,$(call as_operand,$(IMAGE)))
else
	@tools/link-image --kernel -- $(call quote,$(if $(KERNEL),$(KERNEL),$(DEMO))) $(call quote,$(BUILD))
	@$(BOARD) $(call quote,$(BUILD)/loader.elf)
endif

test: deps
	@$(MAKE) --no-print-directory host target demo format-image
	@rm -rf $(HOST)/scratch
	@cd $(HOST) && ctest --output-on-failure -j$(JOBS)

bench: deps host target
	@bench/run

# make fuzz SECONDS=N: every fuzz target for N seconds (60 by default), all at
# once; the corpora grow in $(BUILD)/fuzz. TARGETS="decoder elf" picks some.
fuzz: deps host
	@KESTRIN_FUZZ_BIN=$(call quote,$(ABS_BUILD)/host/tests/fuzz/targets) KESTRIN_FUZZ_OUT=$(call quote,$(ABS_BUILD)/fuzz) \
	    tests/fuzz/run $(if $(SECONDS),$(SECONDS),60) $(TARGETS)

clean:
	rm -rf $(BUILD)
