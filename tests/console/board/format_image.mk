# The format-case image for the console board test (included by the
# Makefile): the console's objects and the halt of boot/cache.S exactly as
# the loader links them, plus a small runner. The runner's own two sources go
# through the image's rules and flags into $(TOBJ)/tests/console/board.

FORMAT_IMAGE := $(TOBJ)/tests/console/board/format_image.elf
FORMAT_IMAGE_RUNNER := $(TOBJ)/tests/console/board/start.S.o \
                       $(TOBJ)/tests/console/board/format_image.cpp.o
FORMAT_IMAGE_OBJECTS := $(filter $(TOBJ)/console/%,$(IMAGE_OBJECTS)) $(TOBJ)/boot/cache.S.o \
                        $(FORMAT_IMAGE_RUNNER)

$(FORMAT_IMAGE_RUNNER): tests/console/format_cases.h tests/console/board/mailbox.h \
                        tests/console/board/format_image.mk

$(FORMAT_IMAGE): $(FORMAT_IMAGE_OBJECTS) tests/console/board/format_image.ld
	$(CROSS)ld -EL -nostdlib -T tests/console/board/format_image.ld \
	    -Map=$(@:.elf=.map) -o $@ $(FORMAT_IMAGE_OBJECTS)
