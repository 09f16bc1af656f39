@echo off
rem repair-all.bat: runs content-repair.exe, which lies beside this file, in
rem the current folder and in every folder below it that holds a file named
rem Content.vrax, naming each such folder before the tool's line. Run it from
rem a command prompt in the top folder of the tree to repair, or double-click
rem it where it lies in that folder beside the tool. At the end it counts the
rem folders and those where the tool failed, waits for a key, and exits with
rem 1 when the tool failed anywhere, else with 0.
rem
rem No folder name can run a command or send the tool anywhere else. The walk
rem goes from folder to folder by relative names, and a name reaches a
rem command only through the FOR variable of a loop that is not nested in
rem another, which cmd expands after it has read the line: never through an
rem environment variable (which Wine's cmd reads again after expanding it)
rem nor as an argument of CALL (which cmd parses again). Delayed expansion
rem stays off, so "!" is an ordinary character. Folders that are links or
rem junctions are not entered, so the walk stays in the tree and ends.
rem Hidden and system folders are skipped, as FOR /D skips them. "&&" and
rem "||" are not used: Wine's cmd does not honour them after its own
rem commands.
setlocal EnableExtensions DisableDelayedExpansion
set "tool=%~dp0content-repair.exe"
if exist "%tool%" goto walk
echo repair-all.bat: content-repair.exe is not beside it
exit /b 1

:walk
set /a found=0
set /a failed=0
call :repairTree
echo Folders with Content.vrax: %found%, failed: %failed%
pause
if %failed% gtr 0 exit /b 1
exit /b 0

rem The tree of the current folder. A folder is entered only when it is no
rem link, and left again only when PUSHD entered it (PUSHD sets ERRORLEVEL
rem to 0 or 1). IF DEFINED is read as it runs, so the block sees the flag
rem that :noteLink has just set.
:repairTree
if exist Content.vrax call :repairHere
for /d %%d in (*) do (
    set "attributes=%%~ad"
    call :noteLink
    if not defined link (
        pushd "%%d"
        if not errorlevel 1 (
            call :repairTree
            popd
        )
    )
)
exit /b

rem A link or a junction to a folder has the attribute l.
:noteLink
set "link="
if not "%attributes:l=%"=="%attributes%" set "link=yes"
exit /b

:repairHere
set /a found+=1
for %%f in (.) do echo %%~ff
"%tool%"
if errorlevel 1 set /a failed+=1
exit /b
