#include "admin/PageTexts.h"

#include <array>
#include <cstring>

#include "admin/HtmlWriter.h"
#include "formats/TextEncoding.h"

namespace {

constexpr size_t textCount = size_t(PageText::count);
constexpr size_t localTextSize = 96;

// In the order of PageText.
constexpr std::array<const char*, textCount> utf8Texts = {
    "情報",
    "全チャンネル表示",
    "リレーチャンネル表示",
    "放送状況",
    "接続状況",
    "設定",
    "ログ閲覧",
    "ログアウト",
    "サーバー",
    "タイプ",
    "クライアント",
    "ネットワーク",
    "リレー",
    "フィルター",
    "セキュリティ",
    "認証方式",
    "ログ",
    "設定を保存",
    "終了する",
};

struct LocalTexts {
    LocalTexts()
    {
        for (size_t i = 0; i < textCount; ++i) {
            std::unique_ptr<char[]> local = toLocalCharset(utf8Texts[i]);
            const char* from = local ? local.get() : utf8Texts[i];
            size_t n = strnlen(from, localTextSize - 1);
            std::memcpy(texts[i].data(), from, n);
            texts[i][n] = 0;
        }
    }
    std::array<std::array<char, localTextSize>, textCount> texts{};
};

// Pieces of at most this many bytes always fit a FixedString once escaped: the
// longest escape of one byte is six characters.
constexpr size_t htmlPieceSize = 40;

bool isUtf8Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

const char* pageText(PageText id)
{
    static const LocalTexts converted;  // built once, on the first page
    size_t i = size_t(id);
    return i < textCount ? converted.texts[i].data() : "";
}

void writeHtmlText(HtmlWriter& page, const char* text)
{
    if (!text) return;
    size_t length = std::strlen(text);
    size_t offset = 0;
    while (offset < length) {
        size_t piece = length - offset;
        if (piece > htmlPieceSize) {
            piece = htmlPieceSize;
            // Never split a UTF-8 character, so each piece still converts to Shift_JIS.
            size_t back = 0;
            while (back < 3 && isUtf8Continuation(static_cast<unsigned char>(text[offset + piece - back]))) ++back;
            if (back < piece) piece -= back;
        }
        char plain[htmlPieceSize + 1];
        std::memcpy(plain, text + offset, piece);
        plain[piece] = 0;
        page.text(HtmlText(plain).text());
        offset += piece;
    }
}

void writeHtmlText(HtmlWriter& page, const FixedString& text)
{
    writeHtmlText(page, text.recoded(StringKind::Plain).text());
}

void writeHiddenField(HtmlWriter& page, const char* name, const char* value)
{
    page.writeFormattedElement("input name=\"%s\" type=\"hidden\" value=\"%s\"", name, value);
}
