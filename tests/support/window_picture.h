// Windows build: a window as the user sees it, from the screen, into a
// 24-bit BMP file for a person to look at (scripts/bmp2png.py makes PNGs).
// From the screen rather than the window's own printing, which leaves out
// its children on some systems, and so with the frame the window manager
// draws when one runs (Wine hands the frame to it). Where that frame is
// narrower than the one Windows reckons with, the window's rectangle holds
// a band of the bare (black) screen at its edges: those all-black edge
// lines are left out.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vzt {

// The bottom-up 24-bit rows of a CX by CY picture without its all-black
// outer rows and columns; *pBih takes the new size.
inline std::vector<BYTE> TrimBlackEdges(const std::vector<BYTE>& pixels, int cx, int cy, BITMAPINFOHEADER* pBih)
{
    const std::size_t stride = (static_cast<std::size_t>(cx) * 3 + 3) & ~std::size_t{3};
    auto black = [&](int x, int y) { // y counted from the top
        const BYTE* p = &pixels[static_cast<std::size_t>(cy - 1 - y) * stride + static_cast<std::size_t>(x) * 3];
        return p[0] == 0 && p[1] == 0 && p[2] == 0;
    };
    auto column = [&](int x, int top, int bottom) {
        for (int y = top; y < bottom; ++y)
            if (!black(x, y))
                return false;
        return true;
    };
    auto row = [&](int y, int left, int right) {
        for (int x = left; x < right; ++x)
            if (!black(x, y))
                return false;
        return true;
    };
    int left = 0;
    int right = cx;
    int top = 0;
    int bottom = cy;
    while (top < bottom && row(top, left, right))
        ++top;
    while (bottom > top && row(bottom - 1, left, right))
        --bottom;
    while (left < right && column(left, top, bottom))
        ++left;
    while (right > left && column(right - 1, top, bottom))
        --right;
    if (left >= right || top >= bottom)
        return pixels;
    const int w = right - left;
    const int h = bottom - top;
    const std::size_t outStride = (static_cast<std::size_t>(w) * 3 + 3) & ~std::size_t{3};
    std::vector<BYTE> out(outStride * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        const BYTE* from =
            &pixels[static_cast<std::size_t>(cy - 1 - (top + y)) * stride + static_cast<std::size_t>(left) * 3];
        std::copy(from, from + static_cast<std::size_t>(w) * 3, &out[static_cast<std::size_t>(h - 1 - y) * outStride]);
    }
    pBih->biWidth = w;
    pBih->biHeight = h;
    return out;
}

inline void SaveWindowPicture(HWND hWnd, const std::string& path)
{
    RECT rc;
    GetWindowRect(hWnd, &rc);
    const int cx = rc.right - rc.left;
    const int cy = rc.bottom - rc.top;
    if (cx <= 0 || cy <= 0)
        return;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, cx, cy);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, cx, cy, screen, rc.left, rc.top, SRCCOPY);
    SelectObject(mem, old);

    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = cx;
    bih.biHeight = cy;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = BI_RGB;
    const DWORD stride = (static_cast<DWORD>(cx) * 3 + 3) & ~3u;
    std::vector<BYTE> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(cy));
    GetDIBits(mem, bmp, 0, static_cast<UINT>(cy), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bih), DIB_RGB_COLORS);
    pixels = TrimBlackEdges(pixels, cx, cy, &bih);
    BITMAPFILEHEADER bfh = {};
    bfh.bfType = 0x4D42; // "BM"
    bfh.bfOffBits = sizeof bfh + sizeof bih;
    bfh.bfSize = static_cast<DWORD>(bfh.bfOffBits + pixels.size());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(&bfh, sizeof bfh, 1, f);
        std::fwrite(&bih, sizeof bih, 1, f);
        std::fwrite(pixels.data(), 1, pixels.size(), f);
        std::fclose(f);
    }
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
}

} // namespace vzt
