<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!--
  Texts that Qt's standard dialogs show and that Qt's own Japanese catalogue (qtbase_ja) lacks.
  Qt 6 names file types in QAbstractFileIconProvider, a context its catalogue does not have yet;
  the words are the ones qtbase_ja uses for the same types elsewhere, so the dialogs read alike.
-->
<TS version="2.1" language="ja_JP">
<context>
    <name>QAbstractFileIconProvider</name>
    <message>
        <source>Drive</source>
        <translation>ドライブ</translation>
    </message>
    <message>
        <source>File</source>
        <translation>ファイル</translation>
    </message>
    <message>
        <source>Folder</source>
        <comment>All other platforms</comment>
        <translation>フォルダ</translation>
    </message>
    <message>
        <source>File Folder</source>
        <comment>Match Windows Explorer</comment>
        <translation>ファイルフォルダ</translation>
    </message>
    <message>
        <source>Shortcut</source>
        <comment>All other platforms</comment>
        <translation>ショートカット</translation>
    </message>
    <message>
        <source>Alias</source>
        <comment>macOS Finder</comment>
        <translation>エイリアス</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>不明</translation>
    </message>
</context>
</TS>
