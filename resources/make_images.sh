#!/bin/sh
# Draws splash.png (800 x 641) and kv37.png (256 x 256) with ImageMagick.
# Run from anywhere: sh resources/make_images.sh
set -e
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

CJK=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
SANS=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf

# Terminal block with four screws; $1 = output file.
terminal_block() {
    convert -size 190x66 xc:none \
        -fill '#2f7a4c' -stroke '#1f5534' -strokewidth 2 -draw 'roundrectangle 1,1 188,64 6,6' \
        -fill '#3d9460' -stroke none -draw 'rectangle 6,4 183,12' \
        -fill '#1c3f2a' \
        -draw 'rectangle 14,46 36,60' -draw 'rectangle 58,46 80,60' \
        -draw 'rectangle 102,46 124,60' -draw 'rectangle 146,46 168,60' \
        -fill '#c9ced3' -stroke '#6d747b' -strokewidth 2 \
        -draw 'circle 25,28 25,15' -draw 'circle 69,28 69,15' \
        -draw 'circle 113,28 113,15' -draw 'circle 157,28 157,15' \
        -stroke '#4a5056' -strokewidth 3 \
        -draw 'line 17,28 33,28' -draw 'line 61,28 77,28' \
        -draw 'line 105,28 121,28' -draw 'line 149,28 165,28' \
        "$1"
}

terminal_block "$tmp/block.png"
convert "$tmp/block.png" -flip "$tmp/block_down.png"

# The module on a transparent canvas: housing, terminal blocks, front label, LEDs.
convert -size 240x470 xc:none \
    -fill '#b9bec4' -draw 'roundrectangle 10,40 230,430 14,14' \
    -fill '#e9ecef' -stroke '#a3a9b0' -strokewidth 2 -draw 'roundrectangle 14,36 226,426 12,12' \
    -stroke none -fill '#f7f8f9' -draw 'rectangle 22,44 40,418' \
    -fill '#d4d8dc' -draw 'rectangle 206,44 218,418' \
    -fill '#cfd3d8' -stroke '#9aa0a7' -strokewidth 2 -draw 'roundrectangle 60,430 180,462 6,6' \
    "$tmp/housing.png"

convert "$tmp/housing.png" \
    "$tmp/block.png" -geometry +25+44 -composite \
    "$tmp/block_down.png" -geometry +25+352 -composite \
    -fill '#ffffff' -stroke '#b4bac1' -strokewidth 2 -draw 'roundrectangle 34,124 206,340 8,8' \
    -stroke none -fill '#1565a8' -draw 'rectangle 35,125 205,150' \
    -font "$SANS" -pointsize 13 -fill '#ffffff' -annotate +48+143 'ORVALEN' \
    -font "$BOLD" -pointsize 46 -fill '#123a63' -annotate +58+204 'KV37' \
    -font "$CJK" -pointsize 22 -fill '#23313f' -annotate +54+238 '温度变送模块' \
    -fill '#dfe3e7' -draw 'rectangle 48,252 192,254' \
    -font "$SANS" -pointsize 11 -fill '#46525e' \
    -annotate +50+276 'IN: PT100/PT1000/TC' \
    -annotate +50+294 'OUT: 2 x 4-20 mA' \
    -annotate +50+312 'RS-485  Modbus RTU' \
    -fill '#43c15a' -stroke '#2a7d39' -strokewidth 1 -draw 'circle 60,328 60,323' \
    -fill '#f2b233' -stroke '#a9741a' -draw 'circle 120,328 120,323' \
    -stroke none -font "$SANS" -pointsize 9 -fill '#46525e' \
    -annotate +70+332 'PWR' -annotate +130+332 'RUN' \
    -font "$SANS" -pointsize 10 -fill '#5b6570' \
    -annotate +46+120 '1' -annotate +90+120 '2' -annotate +134+120 '3' -annotate +178+120 '4' \
    -annotate +46+350 '5' -annotate +90+350 '6' -annotate +134+350 '7' -annotate +178+350 '8' \
    "$tmp/module.png"

# Splash: background, glow, DIN rail, shadowed module, product name.
convert -size 641x800 gradient:'#0a2240-#1d5f8a' -rotate 90 -flop "$tmp/bg.png"
convert "$tmp/bg.png" \
    \( -size 800x641 xc:none -fill '#ffffff28' -draw 'ellipse 610,330 250,250 0,360' -blur 0x40 \) -composite \
    -fill '#ffffff18' -draw 'rectangle 0,560 800,562' \
    \( -size 400x46 gradient:'#e4e7ea-#8d949b' \) -geometry +400+292 -composite \
    -fill '#6f767d' -draw 'rectangle 400,300 800,302' -draw 'rectangle 400,330 800,332' \
    -fill '#3e4a56' \
    -draw 'roundrectangle 415,309 445,323 4,4' -draw 'roundrectangle 745,309 775,323 4,4' \
    \( "$tmp/module.png" -background '#000000' -shadow 60x10+12+14 \) -geometry +478+84 -composite \
    "$tmp/module.png" -geometry +490+80 -composite \
    -font "$SANS" -pointsize 24 -fill '#8ecae6' -annotate +52+108 'ORVALEN' \
    -font "$BOLD" -pointsize 104 -fill '#ffffff' -annotate +44+228 'KV37' \
    -font "$CJK" -pointsize 50 -fill '#ffffff' -annotate +50+302 '温度变送模块' \
    -font "$SANS" -pointsize 20 -fill '#cfe3f0' -annotate +52+344 'Temperature Transmitter Module' \
    -fill '#f2b233' -draw 'rectangle 52,372 172,376' \
    -font "$CJK" -pointsize 19 -fill '#dbe9f3' \
    -annotate +52+414 '两路输入  热电阻 · 热电偶 · 电阻' \
    -annotate +52+446 '两路输出  0~20mA / 4~20mA' \
    -annotate +52+478 '通讯接口  RS-485  Modbus RTU' \
    -font "$CJK" -pointsize 17 -fill '#9fc3da' -annotate +52+610 '调试软件  V1.0' \
    -alpha off -depth 8 -strip splash.png

# Icon: the module on a rounded tile.
convert -size 256x256 xc:none \
    -fill '#1d5f8a' -draw 'roundrectangle 4,4 251,251 36,36' \
    \( "$tmp/module.png" -resize x232 \) -gravity center -geometry +0+4 -composite \
    -depth 8 -strip kv37.png
