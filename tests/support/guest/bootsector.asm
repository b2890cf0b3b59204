; A PC boot sector for the end-to-end tests against QEMU's VNC server. It
; needs no disk beyond itself and shows what the tests compare:
;   - a text screen (80x25 colour text, hidden cursor) with a title and
;     colour bars; typed characters are echoed below the title;
;   - F2 switches to VGA mode 13h (320x200, 256 colours) and draws 16x16
;     blocks of the palette; F3 switches to VGA mode 12h (640x480, 16
;     colours) and writes the title; F1 switches back to the text screen;
;   - every other key is logged, and so is every change of the PS/2 mouse
;     buttons and the sum of its movements.
; The tests read the log from guest memory through QEMU's monitor:
;   0x500  byte   0x5a once the first screen is drawn and the mouse is on
;   0x501  byte   number of screens drawn so far (counts mode switches)
;   0x510  word   sum of the mouse's x movements (right is positive)
;   0x512  word   sum of the mouse's y movements (up is positive)
;   0x514  byte   buttons held now (bit 0 left, bit 1 right, bit 2 middle)
;   0x515  byte   number of entries in the button log
;   0x516  bytes  button log: the buttons held after each change (max 40)
;   0x540  byte   number of entries in the key log
;   0x541  bytes  key log: the character of each key (max 63)
; Assemble with: nasm -f bin -o bootsector.bin bootsector.asm

bits 16
org 0x7c00

READY       equ 0x500
SCREENS     equ 0x501
MOUSE_X     equ 0x510
MOUSE_Y     equ 0x512
BUTTONS     equ 0x514
BUTTON_LOG_COUNT equ 0x515
BUTTON_LOG  equ 0x516
BUTTON_LOG_MAX equ 40
KEY_LOG_COUNT equ 0x540
KEY_LOG     equ 0x541
KEY_LOG_MAX equ 63

SCAN_F1     equ 0x3b
SCAN_F2     equ 0x3c
SCAN_F3     equ 0x3d

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    cld
    mov di, READY               ; the log starts empty
    mov cx, 0x50
    rep stosw
    call text_screen
    call mouse_on
    mov byte [READY], 0x5a

key_loop:
    xor ah, ah
    int 0x16                    ; AL character, AH scan code
    cmp ah, SCAN_F1
    je .text
    cmp ah, SCAN_F2
    je .graphics
    cmp ah, SCAN_F3
    je .high
    mov bl, [KEY_LOG_COUNT]
    cmp bl, KEY_LOG_MAX
    jae .echo
    xor bh, bh
    mov [KEY_LOG + bx], al
    inc byte [KEY_LOG_COUNT]
.echo:
    mov ah, 0x0e                ; teletype; BL is the colour in mode 13h
    mov bx, 0x000f
    int 0x10
    jmp key_loop
.text:
    call text_screen
    jmp key_loop
.graphics:
    call block_screen
    jmp key_loop
.high:
    call title_screen
    jmp key_loop

; Mode 3 with white on blue, the title on row 0, eight colour bars on row 2,
; the (hidden) cursor at row 4 for the echo.
text_screen:
    mov ax, 0x0003
    int 0x10
    mov ah, 0x01
    mov cx, 0x2000
    int 0x10
    push es
    mov ax, 0xb800
    mov es, ax
    xor di, di
    mov ax, 0x1f20
    mov cx, 80 * 25
    rep stosw
    mov di, 2 * (2 * 80)
    xor bx, bx
.bar:
    mov ax, bx                  ; background colour = column / 10
    mov cl, 10
    div cl
    mov ah, al
    shl ah, 4
    mov al, ' '
    stosw
    inc bx
    cmp bx, 80
    jb .bar
    mov si, title
    mov di, 2 * 2
.title:
    lodsb
    test al, al
    jz .placed
    mov ah, 0x1e
    stosw
    jmp .title
.placed:
    pop es
    mov ah, 0x02
    xor bh, bh
    mov dx, 0x0400
    int 0x10
    inc byte [SCREENS]
    ret

; Mode 13h filled with 16x16 blocks, colour (y / 16) * 20 + x / 16.
block_screen:
    mov ax, 0x0013
    int 0x10
    push es
    mov ax, 0xa000
    mov es, ax
    xor di, di
    xor dx, dx
.row:
    xor cx, cx
.column:
    mov ax, dx
    shr ax, 4
    mov bl, 20
    mul bl
    mov bx, cx
    shr bx, 4
    add ax, bx
    stosb
    inc cx
    cmp cx, 320
    jb .column
    inc dx
    cmp dx, 200
    jb .row
    pop es
    inc byte [SCREENS]
    ret

; Mode 12h, black, with the title in yellow at the top left.
title_screen:
    mov ax, 0x0012
    int 0x10
    mov si, title
.letter:
    lodsb
    test al, al
    jz .written
    mov ah, 0x0e
    mov bx, 0x000e
    int 0x10
    jmp .letter
.written:
    inc byte [SCREENS]
    ret

; The BIOS's PS/2 pointing device services: 3-byte packets, our handler,
; enabled.
mouse_on:
    mov ax, 0xc205
    mov bh, 3
    int 0x15
    mov ax, 0xc207
    mov bx, mouse_handler
    int 0x15
    mov ax, 0xc200
    mov bh, 1
    int 0x15
    ret

; Called by the BIOS for each packet with status, x, y and z on the stack.
mouse_handler:
    push bp
    mov bp, sp
    push ds
    push ax
    push bx
    xor ax, ax
    mov ds, ax
    mov bx, [bp + 12]           ; status: buttons, x sign (bit 4), y sign (bit 5)
    mov al, [bp + 10]
    mov ah, 0
    test bl, 0x10
    jz .x_positive
    mov ah, 0xff
.x_positive:
    add [MOUSE_X], ax
    mov al, [bp + 8]
    mov ah, 0
    test bl, 0x20
    jz .y_positive
    mov ah, 0xff
.y_positive:
    add [MOUSE_Y], ax
    and bl, 0x07
    cmp bl, [BUTTONS]
    je .done
    mov [BUTTONS], bl
    mov al, bl
    mov bl, [BUTTON_LOG_COUNT]
    cmp bl, BUTTON_LOG_MAX
    jae .done
    xor bh, bh
    mov [BUTTON_LOG + bx], al
    inc byte [BUTTON_LOG_COUNT]
.done:
    pop bx
    pop ax
    pop ds
    pop bp
    retf

title:
    db "Quillfrost end-to-end guest", 0

times 510 - ($ - $$) db 0
    dw 0xaa55
