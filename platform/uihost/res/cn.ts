<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>uihost</name>
    <message>
        <source>LANGUAGE_MARKER</source>
        <translation>中文</translation>
    </message>
</context>
</TS>
